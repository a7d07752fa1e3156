// The account bar's remaining-time text: the span from `now` to `end` in the local calendar as
// years, months, days, hours, minutes and seconds, each counted after adding the larger units,
// keeping the first two units that are not zero ("2 months 3 days").

const units = ["year", "month", "day", "hour", "minute", "second"] as const;

export function remainingTimeText(now: Date, end: Date | null): string {
  if (end === null || Number.isNaN(end.getTime()) || end.getTime() <= now.getTime()) return "";
  const counts: number[] = [];
  let cursor = new Date(now.getTime());
  for (const step of [addYears, addMonths, addDays]) {
    let n = 0;
    while (step(cursor, n + 1).getTime() <= end.getTime()) n++;
    counts.push(n);
    cursor = step(cursor, n);
  }
  let rest = Math.floor((end.getTime() - cursor.getTime()) / 1000);
  counts.push(Math.floor(rest / 3600));
  rest %= 3600;
  counts.push(Math.floor(rest / 60), rest % 60);
  return counts
    .map((n, i) => (n === 0 ? "" : n === 1 ? `1 ${units[i]}` : `${n} ${units[i]}s`))
    .filter((s) => s !== "")
    .slice(0, 2)
    .join(" ");
}

// Calendar steps keep the time of day and clamp the day to the target month's last day.
function addMonths(from: Date, months: number): Date {
  const day = from.getDate();
  const d = new Date(from.getTime());
  d.setDate(1);
  d.setMonth(d.getMonth() + months);
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  d.setDate(Math.min(day, last));
  return d;
}

function addYears(from: Date, years: number): Date {
  return addMonths(from, years * 12);
}

function addDays(from: Date, days: number): Date {
  const d = new Date(from.getTime());
  d.setDate(d.getDate() + days);
  return d;
}
