import { flagCode } from "@/lib/countries";
import { demoCatalogue, demoLoad, demoPing } from "./fake";
import { MServer, PingEvent } from "./schemas";

describe("demo load", () => {
  it.each([
    ["", null],
    ["?servers=10000", { servers: 10000, pingEveryMs: 0 }],
    ["?servers=500&pingEvery=2000", { servers: 500, pingEveryMs: 2000 }],
    ["?servers=0", null],
    ["?servers=-3", null],
    ["?servers=1e9", null],
    ["?servers=2.5", null],
    ["?servers=abc", null],
    ["?servers=10&pingEvery=x", { servers: 10, pingEveryMs: 0 }],
  ])("reads %j", (search, load) => {
    expect(demoLoad(search)).toEqual(load);
  });

  it("generates a catalogue the page accepts, with unique ids and moving latencies", () => {
    const servers = demoCatalogue(10000);
    expect(servers).toHaveLength(10000);
    expect(new Set(servers.map((s) => s.id)).size).toBe(10000);
    expect(servers.every((s) => MServer.safeParse(s).success)).toBe(true);
    expect(servers.filter((s) => flagCode(s.photo) === null)).toHaveLength(200);

    const first = demoPing(servers, 0);
    const second = demoPing(servers, 1);
    expect(PingEvent.safeParse(first).success).toBe(true);
    const measured = Object.keys(first).length;
    expect(measured).toBeGreaterThan(9500);
    expect(measured).toBeLessThan(10000);
    expect(Object.values(first).filter((d) => d === 0).length).toBeGreaterThan(100);
    expect(servers.filter((s) => first[s.id] !== second[s.id]).length).toBeGreaterThan(5000);
  });
});
