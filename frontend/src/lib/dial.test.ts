import { dialAngle, dialPoint, downloadFraction, uploadFraction } from "./dial";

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
  ])("rate %s gives download %s and upload %s", (rate, down, up) => {
    expect(downloadFraction(rate)).toBeCloseTo(down, 9);
    expect(uploadFraction(rate)).toBeCloseTo(up, 9);
  });

  it("a tiny positive rate still shows the smallest piece", () => {
    expect(downloadFraction(1)).toBe(0.001);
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
