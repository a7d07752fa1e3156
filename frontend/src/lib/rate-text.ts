const kUnits = ["Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];

// A rate in bytes per second as "1.50 KB/s": two decimals in the largest 1024-step unit that
// keeps the number at 1 or more. Zero, a missing value or anything that is not a positive
// number reads "0 Bytes".
export function rateText(bytesPerSecond: number | null | undefined): string {
  const v = bytesPerSecond ?? 0;
  if (!Number.isFinite(v) || v <= 0) return "0 Bytes";
  let k = Math.floor(Math.log(v) / Math.log(1024));
  // Rounding in the logarithm can land one step off at exact powers of 1024; values under one
  // byte stay in bytes and values past the last unit stay in it.
  if (k + 1 < kUnits.length && v >= 1024 ** (k + 1)) k += 1;
  if (k > 0 && v < 1024 ** k) k -= 1;
  k = Math.min(Math.max(k, 0), kUnits.length - 1);
  return `${(v / 1024 ** k).toFixed(2)} ${kUnits[k]}/s`;
}
