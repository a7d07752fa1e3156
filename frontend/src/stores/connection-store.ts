import { type Bridge, errorText, type MOperator, type MServer, type StatsEvent } from "@/bridge";
import { readBool, readText, writeBool, writeText } from "@/lib/storage";

export const kModeKey = "QN.VPNMode";
export const kSelectedServerKey = "QN.SelectedServerId";
export const kDnsKey = "QN.DNS";
export const kGoolKey = "QN.Gool";
export const kSpecialEnabledKey = "QN.SpecialEnabled";
export const kSpecialTitleKey = "QN.SpecialTitle";
export const kISPBasedKey = "QN.ISPBased";
export const kShuffleKey = "QN.Shuffle";
export const kStrictModeKey = "QN.StrictMode";
export const kDefaultDns = ["1.1.1.1", "8.8.8.8"];
export const kDefaultSpecialTitle = "Special Servers";

export const Mode = { Manual: 0, Smart: 1, Special: 2 } as const;

export type ConnState =
  "disconnected" | "disconnecting" | "connected" | "connecting" | "reconnecting";

// Attempts of one connect sequence, the pause after each quiet stop and after each failure.
export const kConnectAttempts = 4;
export const kStopPauseMs = 2000;
export const kRetryPauseMs = 1500;
// A refresh refused with "busy" waits for the one already running (another page instance, e.g.
// before a reload) by asking again after this pause, for at most this many times.
export const kBusyRetryPauseMs = 1000;
export const kBusyRetries = 60;

export interface ConnectionState {
  state: ConnState;
  mode: number;
  selectedServer: MServer | null;
  servers: MServer[];
  operators: MOperator[];
  dns: string[];
  stats: StatsEvent | null;
  smartServer: MServer | null;
  specialEnabled: boolean;
  specialTitle: string;
  // Seconds since the connection was made, with fractions; null until the first tick.
  timeElapsed: number | null;
  smartConnectISPBased: boolean;
  shuffleConfigs: boolean;
  strictMode: boolean;
  isUpdating: boolean;
  // The id of the server that the tunnel that is up goes through, when the page knows it (the
  // chosen server in Manual, the named one in Smart); null when not connected.
  serverInUseId: string | null;
  // Why the last catalogue refresh failed; null once a refresh has worked or a new one begins.
  updateError: string | null;
}

// What the store needs of the account store: whether the user is signed in, and its changes.
export interface AccountLink {
  subscribe(listener: () => void): () => void;
  getState(): { isAuthenticated: boolean };
}

export interface ConnectionOptions {
  // Pauses of the connect sequence; tests may make them instant.
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

type StartArgs = [number, boolean, boolean, string, boolean, string[]];

// The idle probe: the latency-only engine that runs whenever the page is not connected.
const kIdleProbe: StartArgs = [Mode.Manual, false, false, "", false, []];

const defaultSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The "QN.VPNMode" text read as a decimal integer from its leading digits; 0 without any.
export function parseMode(text: string | null): number {
  const digits = text?.match(/^\d+/);
  return digits ? Number.parseInt(digits[0], 10) : Mode.Manual;
}

// The page-wide connection: chosen mode and server, the catalogue lists, the connection state
// machine, live traffic figures and the user's connection settings. The only caller of
// `VPNService.Start` and `Stop`. Runs on the page's single thread; its flows interleave only
// while waiting for a backend call or a pause.
export class ConnectionStore {
  private state: ConnectionState;
  private readonly listeners = new Set<() => void>();
  private selectedServerId: string | null;
  private smartServerId: string | null = null;
  private gool: boolean;
  private connectedAt: number | null = null;
  private elapsedTimer: ReturnType<typeof setInterval> | null = null;
  private signedIn: boolean | null = null;
  // Moves on at every sign-out, so that a connect sequence begun before it stops instead of
  // bringing the tunnel up for a signed-out user.
  private session = 0;
  // Moves on at every connect sequence and every disconnect: only the newest sequence may set the
  // state or call the tunnel, so an older one that wakes up later cannot undo what came after it.
  private sequence = 0;
  // The last `Start` of a connect sequence: a newer sequence lets it finish before its own `Stop`,
  // so that no instance started by the older one is left running under the newer one.
  private lastStart: Promise<unknown> = Promise.resolve();
  private readonly failureListeners = new Set<(error: string) => void>();
  // The Manual server of the connection that is up, kept so that the card can still name it
  // when a refresh drops it from the catalogue.
  private inUse: MServer | null = null;
  private teardown: (() => void)[] = [];
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;

  constructor(
    private readonly bridge: Bridge,
    private readonly account: AccountLink,
    options: ConnectionOptions = {},
  ) {
    this.sleep = options.sleep ?? defaultSleep;
    this.now = options.now ?? (() => Date.now());
    const dns = readText(kDnsKey);
    this.selectedServerId = readText(kSelectedServerKey);
    this.gool = readBool(kGoolKey, false);
    this.state = {
      state: "disconnected",
      mode: parseMode(readText(kModeKey)),
      selectedServer: null,
      servers: [],
      operators: [],
      dns: dns === null ? [...kDefaultDns] : dns.split(","),
      stats: null,
      smartServer: null,
      specialEnabled: readBool(kSpecialEnabledKey, false),
      specialTitle: readText(kSpecialTitleKey) ?? kDefaultSpecialTitle,
      timeElapsed: null,
      smartConnectISPBased: readBool(kISPBasedKey, true),
      shuffleConfigs: readBool(kShuffleKey, false),
      strictMode: readBool(kStrictModeKey, false),
      isUpdating: false,
      serverInUseId: null,
      updateError: null,
    };
    // These keys hold their values from the first start on.
    writeText(kModeKey, String(this.state.mode));
    writeBool(kGoolKey, this.gool);
    writeBool(kSpecialEnabledKey, this.state.specialEnabled);
    writeText(kSpecialTitleKey, this.state.specialTitle);
    writeBool(kISPBasedKey, this.state.smartConnectISPBased);
    writeBool(kShuffleKey, this.state.shuffleConfigs);
    writeBool(kStrictModeKey, this.state.strictMode);
  }

  // Subscribes to the backend's events and to the account, and reacts to the current sign-in
  // state once. Undone by `dispose`.
  start(): void {
    this.teardown.push(
      this.bridge.on("stats", (stats) => {
        if (this.state.state === "connected") this.change({ stats });
      }),
      this.bridge.on("smartServerId", (id) => {
        this.smartServerId = id ?? null;
        this.change({});
      }),
      this.account.subscribe(() => this.onAccountChange()),
    );
    this.onAccountChange();
  }

  dispose(): void {
    for (const undo of this.teardown.splice(0)) undo();
    this.setConnectedAt(null);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): ConnectionState => this.state;

  setMode = (mode: number): Promise<void> => {
    writeText(kModeKey, String(mode));
    this.change({ mode });
    const state = this.state.state;
    if (state === "connected" || state === "connecting" || state === "reconnecting") {
      this.setConnState("reconnecting");
      return this.connect(true);
    }
    return Promise.resolve();
  };

  setServer = async (id: string | null): Promise<void> => {
    writeText(kSelectedServerKey, id);
    this.selectedServerId = id;
    this.change({});
    const wasDisconnected = this.state.state === "disconnected";
    const reconnect = this.setMode(Mode.Manual);
    if (wasDisconnected) await this.connect(false);
    else await reconnect;
  };

  // The connect sequence: up to four attempts of quiet stop, pause and start, with the arguments
  // as they are now. A reconnect (R true) runs whatever the state; its caller has set it. A newer
  // sequence supersedes this one: from then on this one neither calls the tunnel nor sets the state.
  connect = async (reconnect = false): Promise<void> => {
    if (this.state.state !== "disconnected" && !reconnect) return;
    if (!reconnect) this.setConnState("connecting");
    const session = this.session;
    const sequence = ++this.sequence;
    const current = () => session === this.session && sequence === this.sequence;
    const args = this.connectArgs();
    const server = this.state.selectedServer;
    let lastError = "";
    for (let attempt = 1; attempt <= kConnectAttempts; attempt++) {
      await this.lastStart.catch(() => undefined);
      if (!current()) return;
      await this.bridge.VPNService.Stop().catch(() => undefined);
      await this.sleep(kStopPauseMs);
      if (!current()) return;
      // The two switches as stored now; strict makes this Start hold the backend's lockdown.
      const { shuffleConfigs, strictMode } = this.state;
      const start = this.bridge.VPNService.SetOptions(shuffleConfigs, strictMode).then(() =>
        this.bridge.VPNService.Start(...args),
      );
      this.lastStart = start;
      try {
        await start;
      } catch (e) {
        if (!current()) return;
        lastError = errorText(e);
        // One "error" even when the backend's text already starts with it.
        console.log(`failed to set: ${/^error\b/.test(lastError) ? "" : "error "}${lastError}`);
        if (attempt === kConnectAttempts) break;
        await this.sleep(kRetryPauseMs);
        if (!current()) return;
        continue;
      }
      if (session !== this.session) {
        // Signed out while this start ran: take the tunnel down again.
        await this.bridge.VPNService.Stop().catch(() => undefined);
        return;
      }
      if (!current()) return;
      this.inUse = args[0] === Mode.Manual ? server : null;
      this.setConnState("connected");
      this.setConnectedAt(this.now());
      return;
    }
    this.setConnState("disconnecting");
    for (const listener of [...this.failureListeners]) listener(lastError);
    await this.startIdleProbe();
    if (!current()) return;
    this.setConnState("disconnected");
  };

  // Called with the last error after a connect sequence's last attempt has failed.
  onConnectFailure = (listener: (error: string) => void): (() => void) => {
    this.failureListeners.add(listener);
    return () => {
      this.failureListeners.delete(listener);
    };
  };

  disconnect = async (quiet = false): Promise<void> => {
    this.sequence += 1;
    if (!quiet) this.setConnState("disconnecting");
    await this.bridge.VPNService.Stop().catch(() => undefined);
    if (quiet) return;
    this.setConnState("disconnected");
    await this.startIdleProbe();
  };

  // Refreshes the catalogue from the provider. A failure keeps the lists and is told through
  // `updateError`; while disconnected the idle probe is restarted so that it measures the new
  // servers.
  update = async (): Promise<void> => {
    if (this.state.isUpdating) return;
    this.change({ isUpdating: true, updateError: null });
    const session = this.session;
    let updateError: string | null = null;
    try {
      const result = await this.refreshWhenFree(session);
      this.setGool(result.gool);
      writeText(kSpecialTitleKey, result.specialName);
      writeBool(kSpecialEnabledKey, result.specialEnabled);
      this.change({ specialTitle: result.specialName, specialEnabled: result.specialEnabled });
      console.log("data updated");
      const servers = await this.bridge.Data.GetServers();
      this.change({ servers });
      const operators = await this.bridge.Data.GetOperators();
      this.change({ operators });
    } catch (e) {
      // The lists keep their last values; a refresh given up at a sign-out has nothing to say.
      if (session === this.session) updateError = errorText(e);
    }
    // Not after a sign-out meanwhile: the engine stays stopped for a signed-out user.
    if (this.state.state === "disconnected" && session === this.session) {
      try {
        await this.bridge.VPNService.Stop();
        await this.bridge.VPNService.Start(...kIdleProbe);
      } catch (e) {
        console.log(`restarting the latency probe failed: ${errorText(e)}`);
      }
    }
    this.change({ isUpdating: false, updateError });
  };

  setDns = (dns: string[]): void => {
    writeText(kDnsKey, dns.join(","));
    this.change({ dns: [...dns] });
  };

  setSmartConnectISPBased = (value: boolean): void => {
    writeBool(kISPBasedKey, value);
    this.change({ smartConnectISPBased: value });
  };

  setShuffleConfigs = (value: boolean): void => {
    writeBool(kShuffleKey, value);
    this.change({ shuffleConfigs: value });
  };

  setStrictMode = (value: boolean): void => {
    writeBool(kStrictModeKey, value);
    this.change({ strictMode: value });
  };

  private connectArgs(): StartArgs {
    const s = this.state;
    return [
      s.mode,
      s.smartConnectISPBased,
      this.gool,
      s.selectedServer?.id ?? "",
      true,
      [...s.dns],
    ];
  }

  private onAccountChange(): void {
    const signedIn = this.account.getState().isAuthenticated;
    if (signedIn === this.signedIn) return;
    this.signedIn = signedIn;
    if (signedIn) void this.onSignIn();
    else void this.onSignOut();
  }

  private async onSignIn(): Promise<void> {
    const session = this.session;
    let servers: MServer[] = [];
    let operators: MOperator[] = [];
    try {
      [servers, operators] = await Promise.all([
        this.bridge.Data.GetServers(),
        this.bridge.Data.GetOperators(),
      ]);
    } catch (e) {
      console.log(`reading the stored catalogue failed: ${errorText(e)}`);
    }
    await this.bridge.VPNService.Stop().catch(() => undefined);
    if (session !== this.session) return;
    if (servers.length > 0) {
      await this.startIdleProbe();
      this.change({ servers, operators });
    }
    void this.update();
  }

  private async onSignOut(): Promise<void> {
    this.session += 1;
    this.setConnState("disconnected");
    await this.bridge.VPNService.Stop().catch(() => undefined);
    // Ends a held lockdown: a signed-out user's traffic goes directly again.
    await this.bridge.VPNService.SetOptions(false, false).catch(() => undefined);
  }

  // `Data.Update`, asked again while it says "busy": the refresh that is running belongs to a page
  // that may be gone, and its lists never reach this one.
  private async refreshWhenFree(session: number) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.bridge.Data.Update();
      } catch (e) {
        if (errorText(e) !== "busy" || attempt === kBusyRetries) throw e;
      }
      await this.sleep(kBusyRetryPauseMs);
      if (session !== this.session) throw new Error("signed out");
    }
  }

  private async startIdleProbe(): Promise<void> {
    try {
      await this.bridge.VPNService.Start(...kIdleProbe);
    } catch (e) {
      console.log(`starting the latency probe failed: ${errorText(e)}`);
    }
  }

  private setGool(gool: boolean): void {
    this.gool = gool;
    writeBool(kGoolKey, gool);
  }

  private setConnState(state: ConnState): void {
    if (state !== "connected") {
      this.smartServerId = null;
      this.inUse = null;
      this.setConnectedAt(null);
      this.change({ state, stats: null, timeElapsed: null });
    } else {
      this.change({ state });
    }
  }

  // Starts the elapsed-time timer anew for a connection made at `at`, or stops it.
  private setConnectedAt(at: number | null): void {
    if (this.elapsedTimer !== null) clearInterval(this.elapsedTimer);
    this.elapsedTimer = null;
    this.connectedAt = at;
    if (at === null) return;
    this.change({ timeElapsed: null });
    this.elapsedTimer = setInterval(() => {
      if (this.connectedAt !== null) {
        this.change({ timeElapsed: (this.now() - this.connectedAt) / 1000 });
      }
    }, 1000);
  }

  private change(patch: Partial<ConnectionState>): void {
    const next = { ...this.state, ...patch };
    const find = (id: string | null) =>
      id === null ? null : (next.servers.find((s) => s.id === id) ?? null);
    const inUse = this.inUse;
    next.selectedServer =
      find(this.selectedServerId) ?? (inUse?.id === this.selectedServerId ? inUse : null);
    next.smartServer = find(this.smartServerId);
    next.serverInUseId =
      next.state !== "connected" ? null : (inUse?.id ?? next.smartServer?.id ?? null);
    this.state = next;
    for (const l of [...this.listeners]) l();
  }
}
