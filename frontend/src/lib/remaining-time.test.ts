import { remainingTimeText } from "./remaining-time";

const now = new Date(2025, 0, 15, 12, 0, 0);
const at = (...parts: [number, number, number, number?, number?, number?, number?]) =>
  new Date(...(parts as [number, number, number, number, number, number, number]));

describe("remainingTimeText", () => {
  it.each([
    ["two months three days", at(2025, 2, 18, 12), "2 months 3 days"],
    ["hours and minutes", at(2025, 0, 15, 17, 12, 40), "5 hours 12 minutes"],
    ["exactly one day", at(2025, 0, 16, 12), "1 day"],
    ["one of each, first two kept", at(2026, 1, 16, 13, 1, 1), "1 year 1 month"],
    ["a zero unit is skipped", at(2026, 0, 15, 12, 0, 5), "1 year 5 seconds"],
    ["seconds only", at(2025, 0, 15, 12, 0, 1), "1 second"],
    ["less than a second", at(2025, 0, 15, 12, 0, 0, 999), ""],
    ["now", at(2025, 0, 15, 12), ""],
    ["already passed", at(2024, 11, 1), ""],
  ])("%s", (_, end, expected) => {
    expect(remainingTimeText(now, end)).toBe(expected);
  });

  it("counts months in the calendar, clamping to a shorter month", () => {
    // Jan 31 + 1 month is the last day of February; one more day reaches March 1.
    expect(remainingTimeText(at(2025, 0, 31), at(2025, 2, 1))).toBe("1 month 1 day");
  });

  it("counts days in the local calendar across a clock change", () => {
    // The United States East Coast moves its clocks forward on 2025-03-09.
    expect(remainingTimeText(at(2025, 2, 8, 12), at(2025, 2, 10, 12))).toBe("2 days");
  });

  it("is empty without a valid expiry", () => {
    expect(remainingTimeText(now, null)).toBe("");
    expect(remainingTimeText(now, new Date(NaN))).toBe("");
  });
});
