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
// "wrong" (the provider's refusal) or the user name "offline" (an unreachable provider).
export function createDemoTransport(): FakeTransport {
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
  fake.handle("Data.Update", () => ({
    specialEnabled: true,
    specialName: "Special Servers",
    gool: false,
  }));
  fake.handle("Data.GetServers", () => []);
  fake.handle("Data.GetOperators", () => []);
  fake.handle("VPNService.Start", () => null);
  fake.handle("VPNService.Stop", () => null);
  fake.handle("VPNService.ReadPing", () => null);
  return fake;
}
