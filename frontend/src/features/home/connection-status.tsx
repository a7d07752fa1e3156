import { ArrowDown, ArrowUp, Power } from "lucide-react";
import { elapsedText } from "@/lib/elapsed-text";
import { rateText } from "@/lib/rate-text";
import { cn } from "@/lib/utils";
import { useConnection } from "@/stores/connection-context";
import { connectionLook } from "./connection-look";

// The rows over the disc ignore the pointer, so a click on them reaches the disc.

export function ElapsedTimeRow() {
  const connection = useConnection();
  const { made, ink } = connectionLook(connection);
  let content = null;
  if (connection.state === "connected" && made && connection.timeElapsed !== null) {
    content = (
      <span className={cn("text-xl drop-shadow-md", ink)} data-testid="elapsed-time">
        {elapsedText(connection.timeElapsed)}
      </span>
    );
  } else if (connection.state === "disconnected") {
    content = <Power className={cn("size-10", ink)} aria-label="Power" />;
  }
  return (
    <div className="pointer-events-none relative flex h-10 items-center justify-center">
      {content}
    </div>
  );
}

export function StateLabel() {
  const { label, ink } = connectionLook(useConnection());
  return (
    <div
      className={cn(
        "pointer-events-none relative text-center text-[2.6rem] leading-tight font-semibold",
        ink,
      )}
      data-testid="state-label"
    >
      {label}
    </div>
  );
}

// Current rates while connected, in bytes per second as the backend reports them.
export function TrafficRateRow() {
  const connection = useConnection();
  const { state, stats } = connection;
  const { ink } = connectionLook(connection);
  const show = state === "connected" && stats !== null;
  return (
    <div
      className={cn("pointer-events-none relative mx-5 flex h-10 items-center gap-1 text-sm", ink)}
      data-testid="traffic-rates"
    >
      {show && (
        <>
          <ArrowUp className="size-4" aria-label="Upload" />
          <span data-testid="upload-rate">{rateText(stats.uploadSpeed)}</span>
          <span className="flex-1" />
          <span data-testid="download-rate">{rateText(stats.downloadSpeed)}</span>
          <ArrowDown className="size-4" aria-label="Download" />
        </>
      )}
    </div>
  );
}
