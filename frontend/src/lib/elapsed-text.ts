const two = (n: number) => String(n).padStart(2, "0");

// Seconds as "hh:mm:ss", with "dd:" in front from one day on; fractions are dropped.
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const days = Math.floor(whole / 86400);
  const hours = Math.floor((whole % 86400) / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const text = `${two(hours)}:${two(minutes)}:${two(whole % 60)}`;
  return days >= 1 ? `${two(days)}:${text}` : text;
}
