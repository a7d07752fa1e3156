import type { MOperator, MServer } from "@/bridge";

export type LatencyMap = Record<string, number>;

const kUnmeasured = 30000;
const kDead = 40000;

// The servers of the filter (all when it is null) in list order: answering servers fastest
// first, then those not measured yet, then those that did not answer. Equal keys keep the
// catalogue order.
export function orderServers(
  servers: readonly MServer[],
  latency: LatencyMap,
  filter: string | null,
): MServer[] {
  const key = (s: MServer) => {
    const delay = Object.hasOwn(latency, s.id) ? latency[s.id] : kUnmeasured;
    return delay <= 0 ? kDead : delay;
  };
  return servers
    .filter((s) => filter === null || s.operators.includes(filter))
    .map((s, index) => ({ s, index, key: key(s) }))
    .sort((a, b) => a.key - b.key || a.index - b.index)
    .map(({ s }) => s);
}

export function operatorNames(operators: readonly MOperator[]): Map<string, string> {
  return new Map(operators.map((o) => [o.id, o.name]));
}

// The names of a server's first three operators, with ", ..." when it has more.
export function operatorLine(server: MServer, names: ReadonlyMap<string, string>): string {
  const line = server.operators
    .slice(0, 3)
    .map((id) => names.get(id) ?? "")
    .join(", ");
  return server.operators.length > 3 ? `${line}, ...` : line;
}

export type LatencyLevel = "waiting" | "dead" | "good" | "fair" | "poor";

// How a server's latency is drawn: unknown while waiting or unmeasured, crossed out at 0 or less,
// then three, two or one arcs up to 1500 ms, 4500 ms and beyond.
export function latencyLevel(delay: number | undefined): LatencyLevel {
  if (delay === undefined) return "waiting";
  if (delay <= 0) return "dead";
  if (delay <= 1500) return "good";
  if (delay <= 4500) return "fair";
  return "poor";
}
