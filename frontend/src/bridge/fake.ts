import { kCountries } from "@/lib/countries";
import type { MServer } from "./schemas";
import type { EventCallback, Transport } from "./transport";

// An in-memory backend for tests and for looking at the page without the shell.

export type FakeHandler = (...args: never[]) => unknown;

export interface FakeCall {
  object: string;
  method: string;
  args: unknown[];
}

export class FakeTransport implements Transport {
  readonly calls: FakeCall[] = [];
  readonly clipboard: string[] = [];
  clipboardError: string | null = null;
  secret: string | null = null;
  private readonly handlers = new Map<string, (...args: unknown[]) => unknown>();
  private readonly listeners = new Map<string, EventCallback>();

  constructor(handlers: Record<string, FakeHandler> = {}) {
    this.handle("Secrets.Load", () => this.secret);
    this.handle("Secrets.Store", (token: string) => {
      this.secret = token;
    });
    this.handle("Secrets.Clear", () => {
      this.secret = null;
    });
    this.handle("Data.SetToken", () => null);
    this.handle("VPNService.SetOptions", () => null);
    for (const [name, fn] of Object.entries(handlers)) this.handle(name, fn);
  }

  // Sets what `object.method` does; a handler rejects by throwing or returning a rejected promise.
  handle(name: string, fn: FakeHandler): void {
    this.handlers.set(name, fn as (...args: unknown[]) => unknown);
  }

  callsOf(name: string): unknown[][] {
    return this.calls.filter((c) => `${c.object}.${c.method}` === name).map((c) => c.args);
  }

  async call(object: string, method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ object, method, args });
    const fn = this.handlers.get(`${object}.${method}`);
    if (!fn) throw `no fake for ${object}.${method}`;
    return await fn(...args);
  }

  on(event: string, callback: EventCallback): void {
    this.listeners.set(event, callback);
  }

  off(...events: string[]): void {
    for (const e of events) this.listeners.delete(e);
  }

  listening(event: string): boolean {
    return this.listeners.has(event);
  }

  emit(event: string, payload: unknown): void {
    this.listeners.get(event)?.(payload);
  }

  async clipboardSetText(text: string): Promise<unknown> {
    if (this.clipboardError !== null) throw this.clipboardError;
    this.clipboard.push(text);
    return true;
  }
}

// A small signed-up world for the preview build: any user name signs in except with the password
// "wrong" (the provider's refusal) or the user name "offline" (an unreachable provider). Load
// runs open it with `?servers=N` for a generated catalogue of N servers and `&pingEvery=MS` for a
// "ping" with every server at that pace while the engine runs.
export function createDemoTransport(search = window.location.search): FakeTransport {
  const secretKey = "qn.demo.secret";
  const fake = new FakeTransport();
  let backendToken: string | null = null;
  const expiry = new Date(Date.now() + ((62 * 24 + 5) * 3600 + 42 * 60) * 1000);
  fake.secret = sessionStorage.getItem(secretKey);
  fake.handle("Secrets.Store", (token: string) => {
    fake.secret = token;
    sessionStorage.setItem(secretKey, token);
  });
  fake.handle("Secrets.Clear", () => {
    fake.secret = null;
    sessionStorage.removeItem(secretKey);
  });
  fake.handle("Data.SetToken", (token: string | null) => {
    backendToken = token;
  });
  fake.handle("Data.Login", async (username: string, password: string) => {
    await new Promise((r) => setTimeout(r, 400));
    if (username === "offline") throw "connection error";
    if (password === "wrong") throw "Wrong username or password";
    return `demo-token-${username}`;
  });
  fake.handle("Data.Me", () => {
    if (!backendToken) throw "invalid token";
    return {
      username: backendToken.replace(/^demo-token-/, ""),
      multilogin: "2",
      expireDate: expiry.toISOString(),
    };
  });
  installDemoWorld(fake, demoLoad(search));
  return fake;
}

export interface DemoLoad {
  servers: number;
  pingEveryMs: number;
}

// The load asked for in the page's address; numbers out of range are ignored.
export function demoLoad(search: string): DemoLoad | null {
  const query = new URLSearchParams(search);
  const count = (name: string, max: number) => {
    const n = Number(query.get(name) ?? "");
    return Number.isInteger(n) && n > 0 && n <= max ? n : 0;
  };
  const servers = count("servers", 100_000);
  if (servers === 0) return null;
  return { servers, pingEveryMs: count("pingEvery", 3_600_000) };
}

// `count` servers with flags of the country table (every 50th has none), one to four operators
// each, and ids "srv-00001" on.
export function demoCatalogue(count: number): MServer[] {
  const servers: MServer[] = [];
  for (let i = 0; i < count; i++) {
    const country = kCountries[i % kCountries.length];
    const operators = kDemoOperators.slice(0, 1 + (i % 4)).map((o) => o.id);
    servers.push({
      id: `srv-${String(i + 1).padStart(5, "0")}`,
      photo: i % 50 === 49 ? "relay" : country.emoji,
      title: `${country.code} ${Math.floor(i / kCountries.length) + 1}`,
      operators,
    });
  }
  return servers;
}

// Latencies of round `round` for the servers: each moves between rounds, one in 20 did not
// answer (0) and one in 40 is missing, as from an engine still measuring.
export function demoPing(servers: readonly MServer[], round: number): Record<string, number> {
  const ping: Record<string, number> = {};
  servers.forEach((s, i) => {
    const h = Math.imul(i + 1, 2654435761) ^ Math.imul(round + 1, 40503);
    const r = (h >>> 0) % 1000;
    if (r < 25) return;
    ping[s.id] = r < 75 ? 0 : 20 + ((h >>> 10) % 6000);
  });
  return ping;
}

const kDemoOperators = [
  { id: "op-fibre", name: "Fibrenet" },
  { id: "op-sky", name: "Skyline Mobile" },
  { id: "op-metro", name: "Metro DSL" },
  { id: "op-coast", name: "Coastal Wireless" },
];
const kDemoServers: MServer[] = [
  { id: "de-1", photo: "🇩🇪", title: "Frankfurt", operators: ["op-fibre", "op-sky"] },
  { id: "nl-1", photo: "🇳🇱", title: "Amsterdam", operators: ["op-fibre", "op-metro"] },
  {
    id: "us-1",
    photo: "🇺🇸",
    title: "New York",
    operators: ["op-fibre", "op-sky", "op-metro", "op-coast"],
  },
  { id: "gb-1", photo: "🇬🇧", title: "London", operators: ["op-sky"] },
  { id: "fi-1", photo: "🇫🇮", title: "Helsinki", operators: ["op-coast", "op-metro"] },
  { id: "relay", photo: "relay", title: "Relay (no flag)", operators: ["op-metro"] },
];
const kDemoPing: Record<string, number> = {
  "de-1": 96,
  "nl-1": 2100,
  "us-1": 5200,
  "gb-1": 0,
  "fi-1": 410,
};

// The demo's catalogue, tunnel and speed test: latencies a moment after they are asked for,
// connections that come up after a short wait with moving rates, and a speed test that runs
// through all its steps in about eight seconds.
function installDemoWorld(fake: FakeTransport, load: DemoLoad | null): void {
  const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
  let statsTimer: ReturnType<typeof setInterval> | undefined;
  let smartTimer: ReturnType<typeof setTimeout> | undefined;
  let pingTimer: ReturnType<typeof setInterval> | undefined;
  let updated = false;
  const servers = load ? demoCatalogue(load.servers) : kDemoServers;
  let round = 0;
  const ping = () => (load ? demoPing(servers, round++) : kDemoPing);

  fake.handle("Data.Update", async () => {
    await wait(1200);
    updated = true;
    return { specialEnabled: true, specialName: "Special Servers", gool: false };
  });
  fake.handle("Data.GetServers", () => (updated ? servers : []));
  fake.handle("Data.GetOperators", () => (updated ? kDemoOperators : []));
  fake.handle("VPNService.ReadPing", () => {
    setTimeout(() => fake.emit("ping", ping()), 900);
    return null;
  });
  fake.handle("VPNService.Stop", () => {
    clearInterval(statsTimer);
    clearTimeout(smartTimer);
    clearInterval(pingTimer);
    return null;
  });
  fake.handle(
    "VPNService.Start",
    async (mode: number, _isp: boolean, _gool: boolean, _id: string, connect: boolean) => {
      await wait(600);
      clearInterval(pingTimer);
      if (load && load.pingEveryMs > 0) {
        pingTimer = setInterval(() => fake.emit("ping", ping()), load.pingEveryMs);
      }
      if (!connect) return null;
      if (mode > 2) throw "unknown vpn mode";
      let tick = 0;
      statsTimer = setInterval(() => {
        tick += 1;
        fake.emit("stats", {
          uploadSpeed: 18_000 + 9_000 * Math.sin(tick),
          downloadSpeed: 1_450_000 + 600_000 * Math.cos(tick / 2),
          upload: 20_000 * tick,
          download: 1_500_000 * tick,
        });
      }, 1000);
      if (mode === 1) smartTimer = setTimeout(() => fake.emit("smartServerId", "de-1"), 2500);
      return null;
    },
  );

  let run = 0;
  let timers: ReturnType<typeof setTimeout>[] = [];
  const at = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));
  fake.handle("SpeedTest.Start", () => {
    run += 1;
    const counter = run;
    at(1000, () =>
      fake.emit("STClientInfo", { isp: "Fibrenet Broadband", ip: "127.0.0.2", counter }),
    );
    at(1500, () =>
      fake.emit("STServerInfo", {
        name: "speed.local",
        location: "Amsterdam",
        distance: "12 km",
        ping: 22.1,
        counter,
      }),
    );
    for (let i = 1; i <= 12; i++) {
      at(2000 + i * 250, () =>
        fake.emit("STDownloadSpeed", { value: 7_500_000 * i, final: i === 12, counter }),
      );
      at(5500 + i * 250, () =>
        fake.emit("STUploadSpeed", { value: 1_600_000 * i, final: i === 12, counter }),
      );
    }
    return counter;
  });
  fake.handle("SpeedTest.Stop", () => {
    run += 1;
    for (const t of timers) clearTimeout(t);
    timers = [];
    return null;
  });
}
