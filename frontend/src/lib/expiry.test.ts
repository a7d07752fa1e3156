import { parseExpiry } from "./expiry";

describe("parseExpiry", () => {
  it.each([
    ["86400", Date.UTC(1970, 0, 2)],
    ["0", 0],
    ["1735689600", Date.UTC(2025, 0, 1)],
    ["2025-01-01", new Date(2025, 0, 1).getTime()],
    ["2025-07-01", new Date(2025, 6, 1).getTime()],
    ["2025-01-01T00:00:00Z", Date.UTC(2025, 0, 1)],
    ["2025-01-01 10:30", new Date(2025, 0, 1, 10, 30).getTime()],
    ["2025-01-01T10:30:15", new Date(2025, 0, 1, 10, 30, 15).getTime()],
    ["2025-01-01T10:30:15.250Z", Date.UTC(2025, 0, 1, 10, 30, 15, 250)],
    ["2025-01-01T03:30:00+03:30", Date.UTC(2025, 0, 1)],
    ["2025-01-01T00:00:00-0500", Date.UTC(2025, 0, 1, 5)],
    ["2025-01-01T05:00:00+05", Date.UTC(2025, 0, 1)],
    ["2024-02-29", new Date(2024, 1, 29).getTime()],
    ["2025-01-01T24:00:00Z", Date.UTC(2025, 0, 2)],
    ["0050-06-01T00:00:00Z", Date.parse("0050-06-01T00:00:00Z")],
  ])("reads %s", (text, expected) => {
    expect(parseExpiry(text)?.getTime()).toBe(expected);
  });

  it.each([
    "",
    "tomorrow",
    " 86400",
    "86400 ",
    "-86400",
    "2025-13-01",
    "2025-02-29",
    "2025-01-32",
    "2025-01-01T25:00",
    "2025-01-01T10:60",
    "2025-01-01Z",
    "2025/01/01",
  ])("gives an invalid time for %j", (text) => {
    const d = parseExpiry(text);
    expect(d).not.toBeNull();
    expect(Number.isNaN(d!.getTime())).toBe(true);
  });

  it("gives none for no text", () => {
    expect(parseExpiry(null)).toBeNull();
  });
});
