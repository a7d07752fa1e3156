import { CircleCheck } from "lucide-react";
import { type FocusEvent, memo, useMemo, useRef, useState } from "react";
import type { MServer } from "@/bridge";
import { Button } from "@/components/ui/button";
import { Flag } from "@/components/flag";
import { remPixels, useListWindow } from "@/lib/list-window";
import { type LatencyMap, operatorLine } from "@/lib/server-order";
import { LatencyIndicator } from "./latency-indicator";

// Rows are 3.5rem high and 0.5rem apart.
const kRowRem = 3.5;
const kPitchRem = 4;
// Rows drawn beyond each edge of the visible area.
export const kOverscan = 6;

export interface ServerRowsProps {
  servers: readonly MServer[];
  latency: LatencyMap;
  waiting: boolean;
  names: ReadonlyMap<string, string>;
  // The server the tunnel that is up goes through, marked in its row.
  inUse: string | null;
  onChoose: (id: string) => void;
}

// The ordered servers, drawing only the rows in view of the screen's scroll container (and a few
// beyond), each at its place in a list as tall as all of them: a catalogue of thousands scrolls
// like a short one, and a "ping" renders only the rows on screen whose latency changed. The row
// holding the focus stays drawn wherever it moves, so the focus is never lost to scrolling.
export const ServerRows = memo(function ServerRows({
  servers,
  latency,
  waiting,
  names,
  inUse,
  onChoose,
}: ServerRowsProps) {
  const list = useRef<HTMLUListElement>(null);
  const pitch = useMemo(() => kPitchRem * remPixels(), []);
  const count = servers.length;
  const { start, end } = useListWindow(list, count, pitch, kOverscan);
  const [focused, setFocused] = useState<string | null>(null);

  const shown = new Set<number>();
  for (let i = start; i < Math.min(end, count); i++) shown.add(i);
  if (focused !== null) {
    // The focused row and its neighbours, so that Tab and Shift+Tab move on from it in list order.
    const at = servers.findIndex((s) => s.id === focused);
    if (at >= 0) {
      for (let i = Math.max(at - 1, 0); i <= Math.min(at + 1, count - 1); i++) shown.add(i);
    }
  }
  const indices = [...shown].sort((a, b) => a - b);

  const onFocus = (e: FocusEvent<HTMLUListElement>) => {
    const id = (e.target as HTMLElement).closest<HTMLElement>("[data-server-id]")?.dataset.serverId;
    setFocused(id ?? null);
  };
  const onBlur = (e: FocusEvent<HTMLUListElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
  };

  return (
    <ul
      ref={list}
      className="relative mt-5"
      style={{ height: count > 0 ? `${count * kPitchRem - (kPitchRem - kRowRem)}rem` : 0 }}
      aria-label="Servers"
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {indices.map((i) => {
        const s = servers[i];
        return (
          <ServerRow
            key={s.id}
            server={s}
            index={i}
            count={count}
            line={operatorLine(s, names)}
            delay={waiting || !Object.hasOwn(latency, s.id) ? undefined : latency[s.id]}
            inUse={s.id === inUse}
            onChoose={onChoose}
          />
        );
      })}
    </ul>
  );
});

interface ServerRowProps {
  server: MServer;
  index: number;
  count: number;
  line: string;
  delay: number | undefined;
  inUse: boolean;
  onChoose: (id: string) => void;
}

const ServerRow = memo(function ServerRow({
  server: s,
  index,
  count,
  line,
  delay,
  inUse,
  onChoose,
}: ServerRowProps) {
  return (
    <li
      className="absolute inset-x-0"
      style={{ top: `${index * kPitchRem}rem` }}
      aria-setsize={count}
      aria-posinset={index + 1}
    >
      <Button
        variant="borderless"
        className="h-14 w-full justify-start gap-3 px-4 text-left"
        data-server-id={s.id}
        aria-current={inUse ? "true" : undefined}
        onClick={() => onChoose(s.id)}
      >
        <Flag photo={s.photo} />
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-sm font-medium">{s.title}</span>
          <span className="truncate text-xs font-normal text-accent">{line}</span>
        </span>
        <span className="flex-1" />
        {inUse && (
          <span className="flex shrink-0 items-center gap-1 text-xs text-success">
            <CircleCheck className="size-4" aria-hidden />
            In use
          </span>
        )}
        <LatencyIndicator delay={delay} />
      </Button>
    </li>
  );
});
