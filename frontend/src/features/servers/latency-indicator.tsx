import { type LatencyLevel, latencyLevel } from "@/lib/server-order";
import { cn } from "@/lib/utils";

const kArcs = [
  "M9.2 16.6a4 4 0 0 1 5.6 0",
  "M6.4 13.8a8 8 0 0 1 11.2 0",
  "M3.5 10.9a12 12 0 0 1 17 0",
];

const kLook: Record<Exclude<LatencyLevel, "waiting">, { arcs: number; colour: string }> = {
  good: { arcs: 3, colour: "text-success" },
  fair: { arcs: 2, colour: "text-warning" },
  poor: { arcs: 1, colour: "text-destructive" },
  dead: { arcs: 3, colour: "text-destructive" },
};

// A thin-line Wi-Fi sign for a server's latency: animated while unknown, fewer arcs when slower,
// crossed out when the server did not answer.
export function LatencyIndicator({ delay }: { delay: number | undefined }) {
  const level = latencyLevel(delay);
  const waiting = level === "waiting";
  const look = waiting ? { arcs: 3, colour: "" } : kLook[level];
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      className={cn("size-7.5 shrink-0", look.colour)}
      role="img"
      aria-label={waiting ? "latency unknown" : `latency ${level}`}
      data-level={level}
    >
      <path d="M12 20h.01" strokeWidth="2.5" />
      {kArcs.slice(0, look.arcs).map((d, i) => (
        <path key={d} d={d} className={cn(waiting && `wifi-wait-${i + 1}`)} />
      ))}
      {level === "dead" && <path d="M3 3l18 18" />}
    </svg>
  );
}
