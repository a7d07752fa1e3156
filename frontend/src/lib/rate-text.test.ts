import { rateText } from "./rate-text";

describe("rateText", () => {
  it.each([
    [0, "0 Bytes"],
    [undefined, "0 Bytes"],
    [null, "0 Bytes"],
    [512, "512.00 Bytes/s"],
    [1, "1.00 Bytes/s"],
    [1023, "1023.00 Bytes/s"],
    [1024, "1.00 KB/s"],
    [1536, "1.50 KB/s"],
    [1048576, "1.00 MB/s"],
    [1048575, "1024.00 KB/s"],
    [5 * 1024 ** 3, "5.00 GB/s"],
    [1024 ** 5, "1.00 PB/s"],
    [1024 ** 8, "1.00 YB/s"],
    // Past the last unit and under one byte the text stays readable instead of naming no unit.
    [2048 * 1024 ** 8, "2048.00 YB/s"],
    [0.5, "0.50 Bytes/s"],
    [-5, "0 Bytes"],
    [Number.NaN, "0 Bytes"],
  ])("%s reads %j", (v, text) => {
    expect(rateText(v)).toBe(text);
  });

  it("lands on the right unit at every exact power of 1024", () => {
    const units = ["Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
    units.forEach((unit, k) => expect(rateText(1024 ** k)).toBe(`1.00 ${unit}/s`));
  });
});
