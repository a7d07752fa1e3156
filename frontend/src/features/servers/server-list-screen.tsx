import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText } from "@/bridge";
import { useBridge } from "@/bridge/context";
import { Button } from "@/components/ui/button";
import { readText, writeText } from "@/lib/storage";
import { type LatencyMap, operatorNames, orderServers } from "@/lib/server-order";
import { useGo } from "@/lib/use-go";
import { useConnection } from "@/stores/connection-context";
import { ServerRows } from "./server-rows";

export const kSelectedOperatorKey = "QN.SelectedOperator";

// Servers with their live latencies, filtered by operator. Choosing one connects to it and
// returns to Home without waiting for the connection.
export function ServerListScreen() {
  const bridge = useBridge();
  const go = useGo();
  const { servers, operators, serverInUseId, setServer } = useConnection();
  const [chosen, setChosen] = useState(() => readText(kSelectedOperatorKey));
  const [latency, setLatency] = useState<LatencyMap>({});
  const [waiting, setWaiting] = useState(true);
  // A stored filter that is no longer offered shows everything (and stays stored).
  const filter = chosen !== null && operators.some((o) => o.id === chosen) ? chosen : null;

  useEffect(
    () =>
      bridge.on("ping", (map) => {
        setLatency(map);
        setWaiting(false);
      }),
    [bridge],
  );

  // The map starts empty on opening and on every filter choice, and a new measurement is asked for.
  useEffect(() => {
    bridge.VPNService.ReadPing().catch((e) =>
      console.log(`reading latencies failed: ${errorText(e)}`),
    );
  }, [bridge, chosen]);

  const names = useMemo(() => operatorNames(operators), [operators]);
  const ordered = useMemo(() => orderServers(servers, latency, filter), [servers, latency, filter]);

  const onChoose = useCallback(
    (id: string) => {
      void setServer(id);
      go("/");
    },
    [setServer, go],
  );

  const choose = (id: string | null) => {
    if (id === chosen) return;
    writeText(kSelectedOperatorKey, id);
    setChosen(id);
    setLatency({});
  };

  return (
    <div className="flex flex-col px-5 pb-5">
      <div className="flex flex-wrap gap-1" role="group" aria-label="Operators">
        <Button
          size="sm"
          variant={filter === null ? "primary" : "secondary"}
          aria-pressed={filter === null}
          onClick={() => choose(null)}
        >
          All
        </Button>
        {operators.map((o) => (
          <Button
            key={o.id}
            size="sm"
            variant={filter === o.id ? "primary" : "secondary"}
            aria-pressed={filter === o.id}
            onClick={() => choose(o.id)}
          >
            {o.name}
          </Button>
        ))}
      </div>
      <ServerRows
        servers={ordered}
        latency={latency}
        waiting={waiting}
        names={names}
        inUse={serverInUseId}
        onChoose={onChoose}
      />
    </div>
  );
}
