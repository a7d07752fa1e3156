import { useEffect } from "react";
import { showToast } from "@/components/ui/toaster";
import type { ConnectionStore } from "@/stores/connection-store";

// A connection that could not be made, a working one dropped by a failed switch included, says
// why on whatever screen is open.
export function ConnectFailureToast({ store }: { store: ConnectionStore }) {
  useEffect(
    () => store.onConnectFailure((error) => showToast(`Could not connect: ${error}`)),
    [store],
  );
  return null;
}
