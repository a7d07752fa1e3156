import { LoaderCircle, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useConnection } from "@/stores/connection-context";

export function UpdateServersButton() {
  const { isUpdating, update } = useConnection();
  return (
    <div className="relative mx-5 mt-1.5">
      <Button
        variant="secondary"
        className="relative w-full"
        disabled={isUpdating}
        onClick={() => void update()}
      >
        <span className="absolute left-4 flex">
          {isUpdating ? (
            <LoaderCircle className="size-4 animate-spin" aria-label="Updating" />
          ) : (
            <RefreshCw className="size-4" aria-hidden />
          )}
        </span>
        Update Servers
      </Button>
    </div>
  );
}
