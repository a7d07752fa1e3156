import { ChevronRight, Star, Zap } from "lucide-react";
import type { ReactNode } from "react";
import type { MServer } from "@/bridge";
import { Button } from "@/components/ui/button";
import { Flag } from "@/components/flag";
import { operatorLine, operatorNames } from "@/lib/server-order";
import { useGo } from "@/lib/use-go";
import { Mode } from "@/stores/connection-store";
import { type Connection, useConnection } from "@/stores/connection-context";

// The chosen way of connecting, on Home; opens the Server List.
export function ServerCard() {
  const connection = useConnection();
  const go = useGo();
  return (
    <div className="relative mx-5 mt-1.5">
      <Button
        variant="secondary"
        size="lg"
        className="w-full justify-start gap-3 text-left"
        data-testid="server-card"
        onClick={() => go("/servers")}
      >
        <CardContent connection={connection} />
      </Button>
    </div>
  );
}

function CardContent({ connection: c }: { connection: Connection }) {
  const busy = c.state === "connected" || c.state === "connecting";
  if (c.mode === Mode.Smart && busy && c.smartServer === null) {
    return (
      <span className="flex flex-1 items-center gap-3" data-testid="server-card-placeholder">
        <span className="size-7 shrink-0 animate-pulse rounded-full bg-secondary-active" />
        <span className="flex flex-col gap-1.5">
          <span className="h-3 w-10 animate-pulse rounded-sm bg-secondary-active" />
          <span className="h-2 w-24 animate-pulse rounded-sm bg-secondary-active" />
        </span>
      </span>
    );
  }
  if (c.mode === Mode.Manual) {
    if (c.selectedServer === null) {
      return (
        <>
          <span className="flex-1">Select a server</span>
          <ChevronRight className="size-5" aria-hidden />
        </>
      );
    }
    return <ServerLines server={c.selectedServer} connection={c} />;
  }
  if (c.mode === Mode.Smart) {
    if (busy && c.smartServer !== null)
      return <ServerLines server={c.smartServer} connection={c} />;
    return (
      <Lines
        icon={<Zap className="size-7 shrink-0" aria-hidden />}
        title="Smart Connect"
        subtitle="Search for the fastest server"
      />
    );
  }
  if (c.mode === Mode.Special) {
    return (
      <Lines
        icon={<Star className="size-7 shrink-0" aria-hidden />}
        title={c.specialTitle}
        subtitle="Best server"
      />
    );
  }
  return <span className="flex-1" />;
}

function ServerLines({ server, connection }: { server: MServer; connection: Connection }) {
  return (
    <Lines
      icon={<Flag photo={server.photo} />}
      title={server.title}
      subtitle={operatorLine(server, operatorNames(connection.operators))}
    />
  );
}

function Lines({ icon, title, subtitle }: { icon: ReactNode; title: string; subtitle?: string }) {
  return (
    <>
      {icon}
      <span className="flex min-w-0 flex-col">
        <span className="truncate text-sm font-medium">{title}</span>
        {subtitle !== undefined && (
          <span className="truncate text-xs font-normal text-accent">{subtitle}</span>
        )}
      </span>
      <span className="flex-1" />
    </>
  );
}
