import type { MServer } from "@/bridge";
import { latencyLevel, operatorLine, operatorNames, orderServers } from "./server-order";

const server = (id: string, operators: string[] = []): MServer => ({
  id,
  photo: "",
  title: id,
  operators,
});
const ids = (list: MServer[]) => list.map((s) => s.id);

describe("orderServers", () => {
  const [a, b, c, d] = ["a", "b", "c", "d"].map((id) => server(id));

  it("puts answering servers first, then unmeasured, then dead", () => {
    expect(ids(orderServers([a, b, c, d], { a: 120, b: 0, c: 5000 }, null))).toEqual([
      "a",
      "c",
      "d",
      "b",
    ]);
  });

  it("keeps catalogue order for equal keys, negative delays counting as dead", () => {
    const list = ["p", "q", "r", "s", "t"].map((id) => server(id));
    const order = orderServers(list, { p: -1, q: 300, r: 0, s: 300 }, null);
    expect(ids(order)).toEqual(["q", "s", "t", "p", "r"]);
  });

  it("a measured 30000 ranks with the unmeasured in catalogue order", () => {
    expect(ids(orderServers([a, b], { b: 30000 }, null))).toEqual(["a", "b"]);
  });

  it("keeps only the servers of the operator filter", () => {
    const list = [server("x", ["o1", "o2"]), server("y", ["o2"]), server("z", [])];
    expect(ids(orderServers(list, { y: 10 }, "o2"))).toEqual(["y", "x"]);
    expect(ids(orderServers(list, {}, "o9"))).toEqual([]);
  });

  it("ignores map keys that only an object inherits", () => {
    const odd = server("constructor");
    expect(ids(orderServers([odd, a], { a: 50 }, null))).toEqual(["a", "constructor"]);
  });

  it("does not reorder the store's list", () => {
    const list = [a, b];
    orderServers(list, { b: 1 }, null);
    expect(ids(list)).toEqual(["a", "b"]);
  });
});

describe("operatorLine", () => {
  const names = operatorNames(
    ["one", "two", "three", "four", "five", "six", "seven"].map((name, i) => ({
      id: `o${i + 1}`,
      name,
    })),
  );

  it.each([
    [[], ""],
    [["o1"], "one"],
    [["o3", "o1", "o2"], "three, one, two"],
    [["o1", "o2", "o3", "o4"], "one, two, three, ..."],
    [["o1", "o2", "o3", "o4", "o5", "o6", "o7"], "one, two, three, ..."],
    [["o1", "gone", "o2"], "one, , two"],
  ])("%j reads %j", (ops, line) => {
    expect(operatorLine(server("s", ops), names)).toBe(line);
  });
});

describe("latencyLevel", () => {
  it.each([
    [undefined, "waiting"],
    [0, "dead"],
    [-3, "dead"],
    [1, "good"],
    [1500, "good"],
    [1501, "fair"],
    [4500, "fair"],
    [4501, "poor"],
  ] as const)("%s ms is %s", (delay, level) => {
    expect(latencyLevel(delay)).toBe(level);
  });
});
