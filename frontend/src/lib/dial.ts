const kMiB = 1048576;
const kMinFraction = 0.001;

const clampFraction = (f: number) =>
  Number.isFinite(f) ? Math.min(1, Math.max(kMinFraction, f)) : kMinFraction;

// The dial is on a square-root scale, full at 128 Mi for download and 24 Mi for upload in the
// units the backend reports (bits per second).
export function downloadFraction(rate: number): number {
  return clampFraction(Math.sqrt(Math.max(0, rate) / kMiB) / Math.sqrt(128));
}

export function uploadFraction(rate: number): number {
  return clampFraction(Math.sqrt(Math.max(0, rate) / kMiB) / Math.sqrt(24));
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
