import { ArrowDown, ArrowUp } from "lucide-react";
import { motion } from "motion/react";
import { type ReactNode, useEffect, useReducer, useRef, useState } from "react";
import { type Bridge, errorText } from "@/bridge";
import { useBridge } from "@/bridge/context";
import { Button } from "@/components/ui/button";
import { rateText } from "@/lib/rate-text";
import { Dial } from "./dial";
import {
  type ClientInfo,
  inProgress,
  kInitialSpeedTest,
  type ServerInfo,
  speedTestReducer,
} from "./speed-test-state";

// The readouts use the rate text in bytes, like the Home screen; the backend reports bits.
export const bitsToBytes = (bits: number) => bits / 8;

export function SpeedTestScreen() {
  const bridge = useBridge();
  const [s, dispatch] = useReducer(speedTestReducer, kInitialSpeedTest);
  // A Start or Stop call is on its way: the button waits for it instead of sending another. It
  // stays focusable meanwhile, so that a keyboard user's focus is not dropped to the page.
  const [pending, setPending] = useState(false);
  const running = inProgress(s.phase);
  // Whether the screen still shows, and whether its run is going, for the moment it closes.
  const open = useRef(true);
  const runGoing = useRef(false);
  useEffect(() => {
    runGoing.current = running;
  }, [running]);

  // Renewed whenever the run or the phase changes; leaving the screen removes all five.
  useEffect(() => {
    const offs = [
      bridge.on("STClientInfo", (payload) => dispatch({ type: "STClientInfo", payload })),
      bridge.on("STServerInfo", (payload) => dispatch({ type: "STServerInfo", payload })),
      bridge.on("STDownloadSpeed", (payload) => dispatch({ type: "STDownloadSpeed", payload })),
      bridge.on("STUploadSpeed", (payload) => dispatch({ type: "STUploadSpeed", payload })),
      bridge.on("STError", (payload) => dispatch({ type: "STError", payload })),
    ];
    return () => offs.forEach((off) => off());
  }, [bridge, s.run, s.phase]);

  // Closing the screen stops its run: nobody would see it, and it would hold the line.
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      if (runGoing.current) stopQuietly(bridge);
    };
  }, [bridge]);

  const start = async () => {
    setPending(true);
    dispatch({ type: "reset" });
    try {
      const run = await bridge.SpeedTest.Start();
      // Closed while the run was being started: stop it straight away.
      if (!open.current) stopQuietly(bridge);
      dispatch({ type: "started", run });
    } catch (e) {
      console.log(`speed test: start failed: ${errorText(e)}`);
      dispatch({ type: "startFailed", error: errorText(e) });
    }
    setPending(false);
  };

  const stop = async () => {
    setPending(true);
    try {
      await bridge.SpeedTest.Stop();
      dispatch({ type: "stopped" });
    } catch (e) {
      console.log(`speed test: stop failed: ${errorText(e)}`);
    }
    setPending(false);
  };

  return (
    <div className="flex flex-1 flex-col items-center px-5 pb-5">
      <InfoRow client={s.client} server={s.server} />
      <div className="flex-1" />
      <Dial
        phase={s.phase}
        download={s.download}
        upload={s.upload}
        downloadScale={s.downloadScale}
        uploadScale={s.uploadScale}
      />
      <div className="flex-1" />
      <div className="mb-5 flex h-12 w-full items-center">
        <Readout
          label="Download"
          icon={<ArrowDown className="size-5" aria-hidden />}
          colour="text-warning"
          value={rateText(bitsToBytes(s.download))}
        />
        <div className="h-3/4 w-px bg-secondary" />
        <Readout
          label="Upload"
          icon={<ArrowUp className="size-5" aria-hidden />}
          colour="text-accent"
          value={rateText(bitsToBytes(s.upload))}
        />
      </div>
      <Button
        className="w-full aria-disabled:opacity-50"
        variant={running ? "secondary" : "primary"}
        aria-disabled={pending}
        aria-describedby={s.error !== null ? "speed-test-error" : undefined}
        onClick={() => {
          if (!pending) void (running ? stop() : start());
        }}
      >
        {running ? "Stop" : "Start"}
      </Button>
      {s.error !== null && (
        <p
          id="speed-test-error"
          role="alert"
          className="mt-2 text-center text-sm font-medium text-destructive"
        >
          {s.error}
        </p>
      )}
    </div>
  );
}

function stopQuietly(bridge: Bridge): void {
  bridge.SpeedTest.Stop().catch((e: unknown) =>
    console.log(`speed test: stop failed: ${errorText(e)}`),
  );
}

function Readout({
  label,
  icon,
  colour,
  value,
}: {
  label: string;
  icon: ReactNode;
  colour: string;
  value: string;
}) {
  return (
    <div className="flex flex-1 flex-col items-center">
      <span className={`flex items-center gap-1 text-sm ${colour}`}>
        {icon}
        {label}
      </span>
      <span data-testid={`${label.toLowerCase()}-readout`}>{value}</span>
    </div>
  );
}

const fade = (delay: number) => ({
  initial: { opacity: 0 },
  animate: { opacity: 1 },
  transition: { delay, duration: 0.4 },
});
const grow = (delay: number) => ({
  initial: { scaleX: 0 },
  animate: { scaleX: 1 },
  transition: { delay, duration: 0.4 },
  style: { originX: 0 },
});

// The provider, the server's latency and its location, coming in one after another once the
// server is known.
function InfoRow({ client, server }: { client: ClientInfo | null; server: ServerInfo | null }) {
  return (
    <div className="flex h-10 w-full items-center gap-2 text-xs" data-testid="info-row">
      {server !== null && (
        <>
          <motion.span className="max-w-20 truncate" {...fade(0)} data-testid="info-isp">
            {client?.isp}
          </motion.span>
          <motion.span className="h-px flex-1 bg-secondary" {...grow(0.5)} />
          <motion.span {...fade(1)} data-testid="info-ping">
            {Math.ceil(server.ping)}ms
          </motion.span>
          <motion.span className="h-px flex-1 bg-secondary" {...grow(1.5)} />
          <motion.span className="max-w-20 truncate" {...fade(2)} data-testid="info-location">
            {server.location}
          </motion.span>
        </>
      )}
    </div>
  );
}
