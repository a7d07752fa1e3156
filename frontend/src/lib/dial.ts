const kMiB = 1048576;
const kMinFraction = 0.001;

const clampFraction = (f: number) =>
  Number.isFinite(f) ? Math.min(1, Math.max(kMinFraction, f)) : kMinFraction;

// Full-scale steps of the dial, in the units the backend reports (bits per second). Each is a
// whole number of the readouts' MB/s (bytes, 1048576 to the MB): 3, 16, 40, 120, 400, 1200 and
// 4000 MB/s, about 25, 134, 335, 1,000, 3,400, 10,000 and 33,500 Mbit/s.
export const kDialScales = [3, 16, 40, 120, 400, 1200, 4000].map((mb) => mb * 8 * kMiB);
// Where each arc's scale begins: 16 MB/s for download, 3 MB/s for upload.
export const kDownloadScale = kDialScales[1];
export const kUploadScale = kDialScales[0];

// The scale after a rate has been shown on it: unchanged while the rate fits, else the first
// step that holds the rate (the last step when none does). It never shrinks during a run.
export function grownScale(scale: number, rate: number): number {
  if (!(rate > scale)) return scale;
  return kDialScales.find((step) => step >= rate) ?? kDialScales[kDialScales.length - 1];
}

// The part of an arc that a rate covers on a square-root scale whose full scale is `scale`.
export function dialFraction(rate: number, scale: number): number {
  return clampFraction(Math.sqrt(Math.max(0, rate) / scale));
}

// Clock angles in degrees, clockwise from 12 o'clock: zero at 8 o'clock, full scale at 4.
export const kDialZero = -120;
export const kDialSweep = 240;

export function dialAngle(fraction: number): number {
  return kDialZero + kDialSweep * fraction;
}

// The point at a clock angle and radius around a centre, in screen coordinates (y down).
export function dialPoint(cx: number, cy: number, r: number, angle: number): [number, number] {
  const rad = (angle * Math.PI) / 180;
  return [cx + r * Math.sin(rad), cy - r * Math.cos(rad)];
}
