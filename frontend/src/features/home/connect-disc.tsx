import { cn } from "@/lib/utils";
import { useConnection } from "@/stores/connection-context";
import { connectionLook, type DiscColour } from "./connection-look";

const kStroke: Record<DiscColour, string> = {
  accent: "stroke-accent",
  success: "stroke-success",
  warning: "stroke-warning",
  destructive: "stroke-destructive",
  secondary: "stroke-secondary",
  none: "stroke-transparent",
};
const kFill: Record<DiscColour, string> = {
  accent: "fill-accent",
  success: "fill-success",
  warning: "fill-warning",
  destructive: "fill-destructive",
  secondary: "fill-secondary",
  none: "fill-transparent",
};

// The large disc whose upper half rises from the bottom of Home: a dashed ring around a filled
// disc. A click connects when disconnected and disconnects when connected; otherwise it waits.
export function ConnectDisc() {
  const connection = useConnection();
  const look = connectionLook(connection);
  const onClick = () => {
    if (connection.state === "connected") void connection.disconnect();
    else if (connection.state === "disconnected") void connection.connect();
  };
  return (
    <button
      type="button"
      aria-label={look.action ?? look.label}
      aria-disabled={look.action === null}
      data-testid="connect-disc"
      data-state={connection.state}
      data-ring={look.ring}
      data-disc={look.disc}
      data-turning={look.turning}
      onClick={onClick}
      className={cn(
        "absolute left-1/2 size-[150vw] -translate-x-1/2 rounded-full focus-visible:outline-4 focus-visible:outline-offset-4 focus-visible:outline-foreground",
        look.action !== null && "cursor-pointer hover:opacity-90",
      )}
      style={{ bottom: "calc(1.5rem - 75vw)" }}
    >
      <svg
        viewBox="0 0 570 570"
        className={cn("size-full", look.turning && "animate-[spin_15s_linear_infinite]")}
        aria-hidden
      >
        <circle
          cx="285"
          cy="285"
          r="283"
          fill="none"
          strokeWidth="4"
          strokeDasharray="15 8"
          className={cn("transition-colors duration-300", kStroke[look.ring])}
        />
        <circle
          cx="285"
          cy="285"
          r="272"
          className={cn("transition-colors duration-300", kFill[look.disc])}
        />
      </svg>
    </button>
  );
}
