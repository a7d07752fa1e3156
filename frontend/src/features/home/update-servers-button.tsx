import { LoaderCircle, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { useConnection } from "@/stores/connection-context";

// A refresh that fails at once (the provider refusing the connection) would flash its spinner
// for a frame; it stays at least this long so that the click visibly did something.
export const kMinSpinMs = 600;

export function UpdateServersButton() {
  const { isUpdating, updateError, update } = useConnection();
  const spinning = useAtLeast(isUpdating, kMinSpinMs);
  return (
    <div className="relative mx-5 mt-1.5">
      <Button
        variant="secondary"
        className="relative w-full"
        disabled={spinning}
        aria-describedby={updateError !== null && !spinning ? "update-servers-error" : undefined}
        onClick={() => void update()}
      >
        <span className="absolute left-4 flex">
          {spinning ? (
            <LoaderCircle className="size-4 animate-spin" aria-label="Updating" />
          ) : (
            <RefreshCw className="size-4" aria-hidden />
          )}
        </span>
        Update Servers
      </Button>
      {updateError !== null && !spinning && (
        <p
          id="update-servers-error"
          role="alert"
          className="mt-1 text-center text-sm font-medium text-destructive"
        >
          Could not update servers: {updateError}
        </p>
      )}
    </div>
  );
}

// True while `active` is, and for at least `ms` after it became true.
function useAtLeast(active: boolean, ms: number): boolean {
  const [held, setHeld] = useState(false);
  const [wasActive, setWasActive] = useState(active);
  if (active !== wasActive) {
    setWasActive(active);
    if (active) setHeld(true);
  }
  useEffect(() => {
    if (!held) return;
    const timer = setTimeout(() => setHeld(false), ms);
    return () => clearTimeout(timer);
  }, [held, ms]);
  return active || held;
}
