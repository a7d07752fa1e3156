import {
  dialAngle,
  dialFraction,
  dialPoint,
  grownScale,
  kDialScales,
  kDownloadScale,
  kUploadScale,
} from "./dial";

const MiB = 1048576;

describe("dial fractions", () => {
  it.each([
    [0, 0.001, 0.001],
    [-5, 0.001, 0.001],
    [Number.NaN, 0.001, 0.001],
    [MiB, Math.sqrt(1 / 128), Math.sqrt(1 / 24)],
    [6 * MiB, Math.sqrt(6 / 128), 0.5],
    [24 * MiB, Math.sqrt(24 / 128), 1],
    [32 * MiB, 0.5, 1],
    [128 * MiB, 1, 1],
    [1000 * MiB, 1, 1],
  ])("rate %s on the first scales gives download %s and upload %s", (rate, down, up) => {
    expect(dialFraction(rate, kDownloadScale)).toBeCloseTo(down, 9);
    expect(dialFraction(rate, kUploadScale)).toBeCloseTo(up, 9);
  });

  it("a tiny positive rate still shows the smallest piece", () => {
    expect(dialFraction(1, kDownloadScale)).toBe(0.001);
  });
});

describe("dial scale", () => {
  const mbits = (n: number) => n * 1e6;
  it.each([
    ["a rate within the scale", kUploadScale, kUploadScale, kUploadScale],
    ["a rate right at the scale", kUploadScale, kUploadScale, kUploadScale],
    ["3.82 MB/s of upload", kUploadScale, 8 * 3.82e6, 16 * 8 * MiB],
    ["500 Mbit/s of download", kDownloadScale, mbits(500), 120 * 8 * MiB],
    ["a rate past every step", kDownloadScale, mbits(1e6), 4000 * 8 * MiB],
    ["a smaller rate after a larger one", 120 * 8 * MiB, mbits(10), 120 * 8 * MiB],
    ["no rate", kDownloadScale, Number.NaN, kDownloadScale],
  ])("%s", (_, scale, rate, grown) => {
    expect(grownScale(scale, rate)).toBe(grown);
  });

  it("starts at 134 Mbit/s for download and 25 Mbit/s for upload, and keeps steps in order", () => {
    expect(kDownloadScale).toBe(128 * MiB);
    expect(kUploadScale).toBe(24 * MiB);
    expect([...kDialScales].sort((a, b) => a - b)).toEqual(kDialScales);
    // A rate that fills one step takes between a quarter and two thirds of the next: the needle
    // falls back when the scale grows but stays well on the dial.
    for (let i = 1; i < kDialScales.length; i++) {
      const f = dialFraction(kDialScales[i - 1], kDialScales[i]);
      expect(f).toBeGreaterThan(0.25);
      expect(f).toBeLessThan(2 / 3);
    }
  });
});

describe("dial geometry", () => {
  it("runs from 8 o'clock over 12 to 4 o'clock", () => {
    expect(dialAngle(0)).toBe(-120);
    expect(dialAngle(0.5)).toBe(0);
    expect(dialAngle(1)).toBe(120);
    const [x0, y0] = dialPoint(150, 150, 100, -120);
    expect(x0).toBeCloseTo(150 - 86.6025, 3);
    expect(y0).toBeCloseTo(200, 6);
    const [x1, y1] = dialPoint(150, 150, 100, 0);
    expect([x1, y1]).toEqual([150, 50]);
  });
});
