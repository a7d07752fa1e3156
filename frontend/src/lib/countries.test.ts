/// <reference types="node" />
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { flagCode, kCountries } from "./countries";

// Tests run in the page's folder.
const flags = resolve("node_modules/flag-icons/flags/1x1") + "/";

describe("country table", () => {
  it("holds 251 distinct codes, each with a 1:1 flag drawing", () => {
    expect(kCountries).toHaveLength(251);
    expect(new Set(kCountries.map((c) => c.code)).size).toBe(251);
    const missing = kCountries.filter((c) => !existsSync(`${flags}${c.code.toLowerCase()}.svg`));
    expect(missing).toEqual([]);
  });

  it.each([
    ["🇺🇸", "us"],
    ["🇩🇪", "de"],
    ["🇪🇺", "eu"],
    ["🇽🇰", "xk"],
    ["🇦🇽", "ax"],
  ])("%s draws %s", (emoji, code) => {
    expect(flagCode(emoji)).toBe(code);
  });

  it.each([
    ["plain text", "Germany"],
    ["empty", ""],
    ["a code", "US"],
    ["a sub-national flag", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"],
    ["a flag with a blank", "🇺🇸 "],
    ["regional letters of no country", "🇿🇿"],
  ])("%s draws nothing", (_what, photo) => {
    expect(flagCode(photo)).toBeNull();
  });
});
