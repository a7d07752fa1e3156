import {
  kInitialSpeedTest,
  Phase,
  type SpeedTestAction,
  type SpeedTestEvent,
  type SpeedTestState,
  speedTestReducer,
} from "./speed-test-state";

const client = (counter: number): SpeedTestEvent => ({
  type: "STClientInfo",
  payload: { isp: "Fibrenet", ip: "127.0.0.2", counter },
});
const server = (counter: number): SpeedTestEvent => ({
  type: "STServerInfo",
  payload: { name: "s", location: "Amsterdam", distance: "1 km", ping: 22.1, counter },
});
const down = (value: number, final: boolean, counter: number): SpeedTestEvent => ({
  type: "STDownloadSpeed",
  payload: { value, final, counter },
});
const up = (value: number, final: boolean, counter: number): SpeedTestEvent => ({
  type: "STUploadSpeed",
  payload: { value, final, counter },
});
const error = (counter: number): SpeedTestEvent => ({
  type: "STError",
  payload: { error: "download failed", counter },
});

const run = (actions: SpeedTestAction[], from: SpeedTestState = kInitialSpeedTest) =>
  actions.reduce(speedTestReducer, from);

describe("speed test: accepted events", () => {
  it("walks a whole run through its phases", () => {
    const steps: [SpeedTestAction, Phase][] = [
      [{ type: "started", run: 5 }, Phase.Starting],
      [client(5), Phase.ClientKnown],
      [server(5), Phase.Downloading],
      [down(1000, false, 5), Phase.Downloading],
      [down(2000, true, 5), Phase.Uploading],
      [up(300, false, 5), Phase.Uploading],
      [up(400, true, 5), Phase.Done],
    ];
    let s = kInitialSpeedTest;
    for (const [action, phase] of steps) {
      s = speedTestReducer(s, action);
      expect(s.phase).toBe(phase);
    }
    expect(s).toMatchObject({ run: 5, download: 2000, upload: 400 });
    expect(s.client?.isp).toBe("Fibrenet");
    expect(s.server?.location).toBe("Amsterdam");
  });

  const at = (phase: Phase): SpeedTestState => ({ ...kInitialSpeedTest, run: 5, phase });

  it.each([
    ["server info of another run in ClientKnown", at(Phase.ClientKnown), server(4)],
    ["client info of another run in Starting", at(Phase.Starting), client(6)],
    ["a download rate in Starting", at(Phase.Starting), down(9, false, 5)],
    ["a download rate while uploading", at(Phase.Uploading), down(9, true, 5)],
    ["an upload rate after Stop", at(Phase.Stopped), up(9, true, 5)],
    ["an upload rate after Done", at(Phase.Done), up(9, false, 5)],
    ["client info while idle", at(Phase.Idle), client(5)],
    ["server info while downloading", at(Phase.Downloading), server(5)],
    ["an error after Done", at(Phase.Done), error(5)],
    ["an error of another run", at(Phase.Downloading), error(4)],
    ["an error after Stop", at(Phase.Stopped), error(5)],
  ])("ignores %s", (_what, from, event) => {
    expect(speedTestReducer(from, event)).toBe(from);
  });

  it.each([Phase.Starting, Phase.ClientKnown, Phase.Downloading, Phase.Uploading])(
    "an error of the run in phase %d fails it and keeps what was shown",
    (phase) => {
      const from = { ...at(phase), download: 77, upload: 5 };
      expect(speedTestReducer(from, error(5))).toEqual({
        ...from,
        phase: Phase.Failed,
        error: "download failed",
      });
    },
  );

  it("grows each arc's scale with the run's rates and starts the next run from the first", () => {
    const MiB = 1048576;
    const s = run([
      { type: "started", run: 3 },
      client(3),
      server(3),
      down(200 * 8 * MiB, false, 3), // past 16 and 120 MB/s: the 400 MB/s step
      down(10 * 8 * MiB, true, 3), // the scale does not shrink again
      up(4 * 8 * MiB, false, 3), // past 3 MB/s: the 16 MB/s step
      up(2 * 8 * MiB, true, 3),
    ]);
    expect(s).toMatchObject({ downloadScale: 400 * 8 * MiB, uploadScale: 16 * 8 * MiB });
    const next = run([{ type: "reset" }], s);
    expect(next).toMatchObject({ downloadScale: 128 * MiB, uploadScale: 24 * MiB });
  });

  it("keeps a refused Start's reason until the next start", () => {
    const s = run([{ type: "startFailed", error: "speed test busy" }]);
    expect(s).toMatchObject({ phase: Phase.Idle, error: "speed test busy" });
    expect(run([{ type: "reset" }], s).error).toBeNull();
  });

  it("Stop freezes the values; reset clears them but keeps the run until the next start", () => {
    const s = run([{ type: "started", run: 2 }, client(2), server(2), down(500, false, 2)]);
    const stopped = run([{ type: "stopped" }, down(900, true, 2), up(1, true, 2)], s);
    expect(stopped).toMatchObject({ phase: Phase.Stopped, download: 500, upload: 0 });
    expect(run([{ type: "reset" }], stopped)).toEqual({ ...kInitialSpeedTest, run: 2 });
  });
});
