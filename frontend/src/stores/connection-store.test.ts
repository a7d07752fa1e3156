import { Bridge, type MServer } from "@/bridge";
import { type FakeHandler, FakeTransport } from "@/bridge/fake";
import { elapsedText } from "@/lib/elapsed-text";
import { type AccountLink, ConnectionStore } from "./connection-store";

class FakeAccount implements AccountLink {
  private signedIn = false;
  private readonly listeners = new Set<() => void>();
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  getState = () => ({ isAuthenticated: this.signedIn });
  set(signedIn: boolean) {
    this.signedIn = signedIn;
    for (const l of [...this.listeners]) l();
  }
}

const servers: MServer[] = [
  { id: "de-1", photo: "🇩🇪", title: "Frankfurt", operators: ["o1"] },
  { id: "nl-1", photo: "🇳🇱", title: "Amsterdam", operators: ["o2"] },
];
const operators = [
  { id: "o1", name: "Fibrenet" },
  { id: "o2", name: "Metro" },
];
const kIdle = [0, false, false, "", false, []];

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A store over a fake backend, with the time of every call to the tunnel recorded.
function setup(handlers: Record<string, FakeHandler> = {}) {
  const t0 = Date.now();
  const log: { at: number; call: string; args: unknown[] }[] = [];
  const record =
    (name: string, fn: FakeHandler = () => null) =>
    (...args: never[]) => {
      log.push({ at: Date.now() - t0, call: name, args });
      return (fn as (...a: never[]) => unknown)(...args);
    };
  const fake = new FakeTransport({
    "Data.Update": () => ({ specialEnabled: true, specialName: "Best Route", gool: true }),
    "Data.GetServers": () => servers,
    "Data.GetOperators": () => operators,
    ...handlers,
    "VPNService.Start": record("Start", handlers["VPNService.Start"]),
    "VPNService.Stop": record("Stop", handlers["VPNService.Stop"]),
  });
  const account = new FakeAccount();
  const store = new ConnectionStore(new Bridge(fake), account);
  store.start();
  const starts = (connect: boolean) =>
    log.filter((e) => e.call === "Start" && e.args[4] === connect);
  return { fake, account, store, log, starts, s: () => store.getState() };
}

// Signs in and lets the sign-in reaction and its refresh finish; returns with an empty call log.
async function signedIn(handlers: Record<string, FakeHandler> = {}) {
  const env = setup(handlers);
  env.account.set(true);
  await vi.advanceTimersByTimeAsync(0);
  env.log.length = 0;
  vi.mocked(console.log).mockClear();
  return env;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("connection store: fields and storage", () => {
  it("starts from empty storage with the defaults and writes the seven keys", () => {
    const { s } = setup();
    expect(s()).toMatchObject({
      state: "disconnected",
      mode: 0,
      selectedServer: null,
      dns: ["1.1.1.1", "8.8.8.8"],
      smartConnectISPBased: true,
      shuffleConfigs: false,
      strictMode: false,
      specialTitle: "Special Servers",
      specialEnabled: false,
      stats: null,
      timeElapsed: null,
      isUpdating: false,
    });
    expect({ ...localStorage }).toEqual({
      "QN.VPNMode": "0",
      "QN.Gool": "false",
      "QN.SpecialEnabled": "false",
      "QN.SpecialTitle": "Special Servers",
      "QN.ISPBased": "true",
      "QN.Shuffle": "false",
      "QN.StrictMode": "false",
    });
  });

  it.each([
    ["abc", 0],
    ["", 0],
    ["-1", 0],
    [" 2", 0],
    ["2", 2],
    ["7", 7],
    ["12x", 12],
  ])("reads QN.VPNMode %j as mode %d", (text, mode) => {
    localStorage.setItem("QN.VPNMode", text);
    expect(setup().s().mode).toBe(mode);
    expect(localStorage.getItem("QN.VPNMode")).toBe(String(mode));
  });

  it("reads stored texts and booleans as stored, only exactly true as true", () => {
    localStorage.setItem("QN.ISPBased", "TRUE");
    localStorage.setItem("QN.StrictMode", "true");
    localStorage.setItem("QN.DNS", "9.9.9.9");
    localStorage.setItem("QN.SpecialTitle", "Gold");
    localStorage.setItem("QN.SelectedServerId", "gone");
    const { s } = setup();
    expect(s()).toMatchObject({
      smartConnectISPBased: false,
      strictMode: true,
      dns: ["9.9.9.9"],
      specialTitle: "Gold",
      selectedServer: null,
    });
    expect(localStorage.getItem("QN.ISPBased")).toBe("false");
  });
});

describe("connection store: sign-in reaction", () => {
  it("loads the stored lists, restarts the probe, then refreshes the catalogue", async () => {
    const { account, fake, log, s } = setup();
    expect(log.map((e) => e.call)).toEqual(["Stop"]); // signed out at creation
    account.set(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.map((e) => [e.call, e.args])).toEqual([
      ["Stop", []],
      ["Stop", []],
      ["Start", kIdle],
      ["Stop", []], // the refresh restarts the probe while disconnected
      ["Start", kIdle],
    ]);
    expect(fake.callsOf("Data.Update")).toHaveLength(1);
    expect(s().servers).toEqual(servers);
    expect(s().operators).toEqual(operators);
    expect(s().specialTitle).toBe("Best Route");
    expect(localStorage.getItem("QN.SpecialTitle")).toBe("Best Route");
    expect(localStorage.getItem("QN.SpecialEnabled")).toBe("true");
    expect(localStorage.getItem("QN.Gool")).toBe("true");
  });

  it("with an empty stored catalogue skips the probe until the refresh has run", async () => {
    let stored: MServer[] = [];
    const { account, log, s } = setup({
      "Data.GetServers": () => stored,
      "Data.Update": () => {
        stored = servers;
        return { specialEnabled: false, specialName: "S", gool: false };
      },
    });
    log.length = 0;
    account.set(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(log.map((e) => e.call)).toEqual(["Stop", "Stop", "Start"]);
    expect(s().servers).toEqual(servers);
  });

  it("signing out stops the engine and returns to Disconnected", async () => {
    const { account, store, log, s } = await signedIn();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(s().state).toBe("connected");
    log.length = 0;
    account.set(false);
    expect(s().state).toBe("disconnected");
    await vi.advanceTimersByTimeAsync(0);
    expect(log.map((e) => e.call)).toEqual(["Stop"]);
  });
});

describe("connection store: connect sequence", () => {
  it("stops quietly, waits 2000 ms and starts with the settings of the moment", async () => {
    localStorage.setItem("QN.SelectedServerId", "nl-1");
    localStorage.setItem("QN.DNS", "9.9.9.9");
    localStorage.setItem("QN.ISPBased", "false");
    const { store, log, s } = await signedIn();
    const done = store.connect();
    expect(s().state).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1999);
    expect(log.map((e) => [e.at, e.call])).toEqual([[0, "Stop"]]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(log.at(-1)?.args).toEqual([0, false, true, "nl-1", true, ["9.9.9.9"]]);
    expect(s().state).toBe("connected");
  });

  it("does nothing unless disconnected", async () => {
    const { store, log } = await signedIn();
    void store.connect();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(log.filter((e) => e.call === "Start")).toHaveLength(1);
  });

  it("gives up after four attempts and shows Click Here again 12.5 s after the click", async () => {
    let n = 0;
    const { store, starts, log, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => {
        // The backend's own texts may already begin with "error".
        if (args[4]) throw ++n <= 2 ? "service busy" : "error: dial tcp: connection refused";
        return null;
      },
    });
    const done = store.connect();
    await vi.advanceTimersByTimeAsync(12499);
    expect(s().state).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(s().state).toBe("disconnected");
    expect(starts(true).map((e) => e.at)).toEqual([2000, 5500, 9000, 12500]);
    expect(log.filter((e) => e.call === "Stop").map((e) => e.at)).toEqual([0, 3500, 7000, 10500]);
    expect(starts(false)).toHaveLength(1);
    expect(starts(false)[0].at).toBe(12500);
    expect(vi.mocked(console.log).mock.calls.map((c) => c[0])).toEqual([
      ...Array(2).fill("failed to set: error service busy"),
      ...Array(2).fill("failed to set: error: dial tcp: connection refused"),
    ]);
  });

  it("passes through Disconnecting on the way back", async () => {
    const probe = deferred<null>();
    const { store, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => {
        if (args[4]) throw "unknown vpn mode";
        return probe.promise;
      },
    });
    void store.connect();
    await vi.advanceTimersByTimeAsync(12500);
    expect(s().state).toBe("disconnecting");
    probe.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s().state).toBe("disconnected");
  });

  it("succeeds on a later attempt", async () => {
    let n = 0;
    const { store, starts, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => {
        if (args[4] && ++n < 3) throw "service busy";
        return null;
      },
    });
    void store.connect();
    await vi.advanceTimersByTimeAsync(9000);
    expect(starts(true).map((e) => e.at)).toEqual([2000, 5500, 9000]);
    expect(s().state).toBe("connected");
  });

  it("a mode change while connecting or reconnecting supersedes the running sequence", async () => {
    // Manual chosen, then Smart and Manual again within half a second: the tunnel must end in
    // Manual, the mode on screen, and the superseded sequences must not call it again.
    const { store, log, starts, s } = await signedIn();
    void store.setServer("de-1");
    await vi.advanceTimersByTimeAsync(200);
    void store.setMode(1);
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(200);
    void store.setMode(0);
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1999);
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(log.map((e) => [e.at, e.call])).toEqual([
      [0, "Stop"],
      [200, "Stop"],
      [400, "Stop"],
      [2400, "Start"],
    ]);
    expect(starts(true)[0].args.slice(0, 4)).toEqual([0, true, true, "de-1"]);
    expect(s()).toMatchObject({ state: "connected", mode: 0 });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(log).toHaveLength(4);
  });

  it("a sequence superseded while its Start runs lets it finish, then stops it", async () => {
    const first = deferred<null>();
    let n = 0;
    const { store, log, starts, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => (args[4] && ++n === 1 ? first.promise : null),
    });
    const states: string[] = [];
    store.subscribe(() => {
      if (states.at(-1) !== s().state) states.push(s().state);
    });
    void store.connect();
    await vi.advanceTimersByTimeAsync(2100);
    void store.setMode(2);
    await vi.advanceTimersByTimeAsync(900);
    // The newer sequence waits for the older Start before its own Stop.
    expect(log.map((e) => [e.at, e.call])).toEqual([
      [0, "Stop"],
      [2000, "Start"],
    ]);
    first.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(2000);
    expect(log.map((e) => [e.at, e.call])).toEqual([
      [0, "Stop"],
      [2000, "Start"],
      [3000, "Stop"],
      [5000, "Start"],
    ]);
    expect(starts(true).map((e) => e.args[0])).toEqual([0, 2]);
    expect(states).toEqual(["connecting", "reconnecting", "connected"]);
  });

  it("tells the last error after the last failed attempt, and only for the newest sequence", async () => {
    let refuse = true;
    const { store, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => {
        if (args[4] && refuse) throw `dial tcp 10.0.0.${args[0]}:443: connection refused`;
        return null;
      },
    });
    const failures: [number, string][] = [];
    store.onConnectFailure((error) => failures.push([Date.now(), error]));
    const t0 = Date.now();
    void store.connect();
    await vi.advanceTimersByTimeAsync(6000);
    void store.setMode(2); // supersedes the first sequence between its attempts
    await vi.advanceTimersByTimeAsync(12_499);
    expect(failures).toEqual([]);
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(failures).toEqual([[t0 + 18_500, "dial tcp 10.0.0.2:443: connection refused"]]);
    expect(s().state).toBe("disconnected");
    refuse = false;
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(s().state).toBe("connected");
    expect(failures).toHaveLength(1);
  });

  it("a mode change while disconnected only stores the mode", async () => {
    const { store, log, s } = await signedIn();
    await store.setMode(2);
    expect(s()).toMatchObject({ mode: 2, state: "disconnected" });
    expect(log).toEqual([]);
  });

  it("stops instead of connecting when the user signs out during the sequence", async () => {
    const { store, account, starts, s } = await signedIn();
    void store.connect();
    await vi.advanceTimersByTimeAsync(1000);
    account.set(false);
    await vi.advanceTimersByTimeAsync(20000);
    expect(starts(true)).toEqual([]);
    expect(s().state).toBe("disconnected");
  });

  it("takes the tunnel down again when sign-out comes while Start runs", async () => {
    const start = deferred<null>();
    const { store, account, log, s } = await signedIn({
      "VPNService.Start": (...args: unknown[]) => (args[4] ? start.promise : null),
    });
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    account.set(false);
    start.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s().state).toBe("disconnected");
    expect(log.map((e) => e.call)).toEqual(["Stop", "Start", "Stop", "Stop"]);
  });
});

describe("connection store: server choice", () => {
  it("while disconnected stores the server, switches to Manual and connects to it", async () => {
    localStorage.setItem("QN.VPNMode", "2");
    const { store, starts, s } = await signedIn();
    void store.setServer("nl-1");
    expect(localStorage.getItem("QN.SelectedServerId")).toBe("nl-1");
    expect(s()).toMatchObject({ mode: 0, state: "connecting" });
    expect(s().selectedServer?.title).toBe("Amsterdam");
    await vi.advanceTimersByTimeAsync(2000);
    expect(starts(true).map((e) => e.args.slice(0, 4))).toEqual([[0, true, true, "nl-1"]]);
    expect(s().state).toBe("connected");
  });

  it("while connected in Smart mode reconnects in Manual mode to that server", async () => {
    const { store, starts, s } = await signedIn();
    await store.setMode(1);
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    void store.setServer("de-1");
    expect(s().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(2000);
    expect(starts(true).map((e) => [e.args[0], e.args[3]])).toEqual([
      [1, ""],
      [0, "de-1"],
    ]);
    expect(s().state).toBe("connected");
  });

  it("while reconnecting starts a new sequence to that server", async () => {
    const { store, starts, s } = await signedIn();
    await store.setMode(1);
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    void store.setMode(2);
    await vi.advanceTimersByTimeAsync(500);
    void store.setServer("nl-1");
    await vi.advanceTimersByTimeAsync(2000);
    expect(starts(true).map((e) => [e.args[0], e.args[3]])).toEqual([
      [1, ""],
      [0, "nl-1"],
    ]);
    expect(s()).toMatchObject({ state: "connected", mode: 0 });
    expect(s().selectedServer?.id).toBe("nl-1");
  });

  it("while disconnecting stores it and switches to Manual without connecting", async () => {
    let gate: Promise<null> | null = null;
    localStorage.setItem("QN.VPNMode", "1");
    const { store, starts, s } = await signedIn({ "VPNService.Stop": () => gate ?? null });
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    const stop = deferred<null>();
    gate = stop.promise;
    void store.disconnect();
    void store.setServer(null);
    expect(localStorage.getItem("QN.SelectedServerId")).toBeNull();
    expect(s()).toMatchObject({ mode: 0, state: "disconnecting" });
    stop.resolve(null);
    await vi.advanceTimersByTimeAsync(5000);
    expect(starts(true)).toHaveLength(1);
    expect(s().state).toBe("disconnected");
  });
});

describe("connection store: live figures", () => {
  const stats = { uploadSpeed: 1536, downloadSpeed: 2048, upload: 10, download: 20 };

  it("takes stats only while connected and clears them when leaving", async () => {
    const { store, fake, s } = await signedIn();
    fake.emit("stats", stats);
    expect(s().stats).toBeNull();
    void store.connect();
    fake.emit("stats", stats);
    expect(s().stats).toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    fake.emit("stats", stats);
    expect(s().stats).toEqual(stats);
    void store.disconnect();
    expect(s()).toMatchObject({ state: "disconnecting", stats: null });
  });

  it("names the Smart server from the event in any state, and forgets it when leaving", async () => {
    const { store, fake, s } = await signedIn();
    fake.emit("smartServerId", "de-1");
    expect(s().smartServer?.id).toBe("de-1");
    fake.emit("smartServerId", "unknown");
    expect(s().smartServer).toBeNull();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    fake.emit("smartServerId", "nl-1");
    expect(s().smartServer?.id).toBe("nl-1");
    fake.emit("smartServerId", null);
    expect(s().smartServer).toBeNull();
    fake.emit("smartServerId", "nl-1");
    void store.disconnect();
    expect(s().smartServer).toBeNull();
  });

  it("counts the elapsed time from one second after the connection, anew each time", async () => {
    const { store, s } = await signedIn();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(s().timeElapsed).toBeNull();
    await vi.advanceTimersByTimeAsync(999);
    expect(s().timeElapsed).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(s().timeElapsed).toBe(1);
    await vi.advanceTimersByTimeAsync(124_400);
    expect(elapsedText(s().timeElapsed ?? 0)).toBe("00:02:05");

    await store.disconnect();
    expect(s().timeElapsed).toBeNull();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2500);
    expect(s().timeElapsed).toBeNull();
    await vi.advanceTimersByTimeAsync(500);
    expect(s().timeElapsed).toBe(1);
  });

  it("disconnects through Disconnecting, then restarts the probe", async () => {
    const { store, log, s } = await signedIn();
    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    log.length = 0;
    const done = store.disconnect();
    expect(s().state).toBe("disconnecting");
    await done;
    expect(s().state).toBe("disconnected");
    expect(log.map((e) => [e.call, e.args])).toEqual([
      ["Stop", []],
      ["Start", kIdle],
    ]);
  });
});

describe("connection store: the server in use", () => {
  it.each([
    ["Manual", 0, null, "nl-1"],
    ["Smart, once the backend names its server", 1, "de-1", "de-1"],
    ["Smart, before the backend names a server", 1, null, null],
    ["Special", 2, null, null],
  ])("in %s is the one the tunnel goes through", async (_, mode, smartId, inUse) => {
    localStorage.setItem("QN.SelectedServerId", "nl-1");
    localStorage.setItem("QN.VPNMode", String(mode));
    const { store, fake, s } = await signedIn();
    void store.connect();
    expect(s().serverInUseId).toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    if (smartId !== null) fake.emit("smartServerId", smartId);
    expect(s().serverInUseId).toBe(inUse);
    void store.disconnect();
    expect(s().serverInUseId).toBeNull();
  });
});

describe("connection store: catalogue refresh", () => {
  it("runs one refresh at a time and restarts the probe only while disconnected", async () => {
    const reply = deferred<unknown>();
    const { store, fake, log, s } = await signedIn();
    fake.handle("Data.Update", () => reply.promise);
    const first = store.update();
    void store.update();
    expect(s().isUpdating).toBe(true);
    expect(fake.callsOf("Data.Update")).toHaveLength(2); // one at sign-in, one now
    reply.resolve({ specialEnabled: false, specialName: "Plain", gool: false });
    await first;
    expect(s()).toMatchObject({ isUpdating: false, specialTitle: "Plain" });
    expect(log.map((e) => e.call)).toEqual(["Stop", "Start"]);

    void store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    log.length = 0;
    await store.update();
    expect(log).toEqual([]);
  });

  it("after a sign-in refused with busy, asks again each second and fills the empty lists", async () => {
    // A reload while the previous page's refresh runs: nothing stored yet, the backend busy.
    let stored: MServer[] = [];
    let busyFor = 3;
    const { account, fake, s } = setup({
      "Data.GetServers": () => stored,
      "Data.Update": () => {
        if (busyFor-- > 0) throw "busy";
        stored = servers;
        return { specialEnabled: false, specialName: "S", gool: false };
      },
    });
    account.set(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s()).toMatchObject({ servers: [], isUpdating: true });
    await vi.advanceTimersByTimeAsync(2999);
    expect(fake.callsOf("Data.Update")).toHaveLength(3);
    expect(s()).toMatchObject({ servers: [], isUpdating: true });
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("Data.Update")).toHaveLength(4);
    expect(s()).toMatchObject({ servers, operators, isUpdating: false });
  });

  it.each([
    ["stays busy", () => undefined, 60, false],
    ["the user signs out", (account: FakeAccount) => account.set(false), 2, true],
  ])("stops asking when it %s", async (_, during, calls, signedOut) => {
    const { store, fake, account, log, s } = await signedIn();
    fake.handle("Data.Update", () => {
      throw "busy";
    });
    const done = store.update();
    await vi.advanceTimersByTimeAsync(1000);
    during(account);
    await vi.advanceTimersByTimeAsync(120_000);
    await done;
    expect(fake.callsOf("Data.Update")).toHaveLength(1 + calls); // one at sign-in
    expect(s()).toMatchObject({ servers, isUpdating: false });
    expect(s().updateError).toBe(signedOut ? null : "busy");
    // A signed-out user's engine stays stopped; otherwise the probe measures again.
    expect(log.map((e) => e.call)).toEqual(signedOut ? ["Stop"] : ["Stop", "Start"]);
  });

  it("keeps the lists and tells why when the refresh fails, until one works", async () => {
    const { store, fake, s } = await signedIn();
    expect(s().updateError).toBeNull();
    fake.handle("Data.Update", () => {
      throw "connection error";
    });
    fake.handle("Data.GetServers", () => []);
    await store.update();
    expect(s()).toMatchObject({
      servers,
      isUpdating: false,
      specialTitle: "Best Route",
      updateError: "connection error",
    });
    fake.handle("Data.Update", () => ({ specialEnabled: false, specialName: "S", gool: false }));
    const next = store.update();
    expect(s()).toMatchObject({ isUpdating: true, updateError: null });
    await next;
    expect(s()).toMatchObject({ isUpdating: false, updateError: null });
  });
});

describe("connection store: Shuffle and Strict Routing", () => {
  // The backend calls that carry or end the switches, in order: SetOptions with its two
  // arguments, Start with its connect flag.
  async function switched(startFails: boolean) {
    const calls: string[] = [];
    const env = await signedIn({
      "VPNService.SetOptions": (shuffle: boolean, strict: boolean) => {
        calls.push(`SetOptions ${shuffle} ${strict}`);
        return null;
      },
      "VPNService.Start": (...args: unknown[]) => {
        calls.push(`Start ${args[4]}`);
        if (args[4] && startFails) throw "create service: no such outbound";
        return null;
      },
    });
    env.store.setShuffleConfigs(true);
    env.store.setStrictMode(true);
    calls.length = 0; // the sign-in's own calls
    return { ...env, calls };
  }

  it("hands the stored switches to the backend before each Start of a connect", async () => {
    const { store, calls } = await switched(true);
    const done = store.connect();
    await vi.advanceTimersByTimeAsync(13000);
    await done;
    expect(calls).toEqual([
      ...Array(4).fill(["SetOptions true true", "Start true"]).flat(),
      // Giving up starts the idle probe, which ends the lockdown.
      "Start false",
    ]);
  });

  it.each([
    [
      "disconnect",
      (env: Awaited<ReturnType<typeof switched>>) => env.store.disconnect(),
      "Start false",
    ],
    [
      "sign-out",
      async (env: Awaited<ReturnType<typeof switched>>) => {
        env.account.set(false);
        await vi.advanceTimersByTimeAsync(0);
      },
      "SetOptions false false",
    ],
  ])("ends the lockdown on %s", async (_name, end, ending) => {
    const env = await switched(false);
    const connected = env.store.connect();
    await vi.advanceTimersByTimeAsync(2000);
    await connected;
    expect(env.s().state).toBe("connected");
    env.calls.length = 0;
    await end(env);
    expect(env.calls).toContain(ending);
    expect(env.calls).not.toContain("Start true");
  });
});
