import { z } from "zod";
import type { EventCallback, Transport } from "./transport";

// Messages from the shell over the development socket; the format is described in BRIDGE.md.
const replySchema = z.union([
  z.object({ id: z.number(), error: z.string() }),
  z.object({ id: z.number(), result: z.unknown().optional() }),
  z.object({ event: z.string(), payload: z.unknown().optional() }),
]);

export const kConnectionLost = "connection to the shell lost";
const kTokenKey = "qn.devSocketToken";

// The access token of the development socket: given once as "?token=" in the page's address,
// kept for the tab in session storage and taken out of the visible address.
export function devSocketToken(): string | null {
  const params = new URLSearchParams(window.location.search);
  const fromUrl = params.get("token");
  if (fromUrl) {
    sessionStorage.setItem(kTokenKey, fromUrl);
    params.delete("token");
    const query = params.toString();
    window.history.replaceState(
      window.history.state,
      "",
      window.location.pathname + (query ? `?${query}` : "") + window.location.hash,
    );
    return fromUrl;
  }
  return sessionStorage.getItem(kTokenKey);
}

export function devSocketUrl(token: string): string {
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${window.location.host}/ws?token=${encodeURIComponent(token)}`;
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

export class WebSocketTransport implements Transport {
  private socket: WebSocket | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly outbox: string[] = [];
  private readonly listeners = new Map<string, EventCallback>();

  constructor(
    private readonly url: string,
    private readonly reconnectDelayMs = 1000,
    private readonly makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
  ) {
    this.open();
  }

  call(object: string, method: string, args: unknown[]): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send(JSON.stringify({ id, object, method, args }));
    });
  }

  on(event: string, callback: EventCallback): void {
    this.listeners.set(event, callback);
  }

  off(...events: string[]): void {
    for (const event of events) this.listeners.delete(event);
  }

  clipboardSetText(text: string): Promise<unknown> {
    return this.call("Shell", "ClipboardSetText", [text]);
  }

  private open(): void {
    const socket = this.makeSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      for (const message of this.outbox.splice(0)) socket.send(message);
    };
    socket.onmessage = (e: MessageEvent) => this.receive(e.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      // Calls already sent cannot be answered on a new connection.
      for (const [id, p] of this.pending) {
        if (!this.outbox.some((m) => m.startsWith(`{"id":${id},`))) {
          this.pending.delete(id);
          p.reject(kConnectionLost);
        }
      }
      setTimeout(() => this.open(), this.reconnectDelayMs);
    };
  }

  private send(message: string): void {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(message);
    else this.outbox.push(message);
  }

  private receive(data: unknown): void {
    let parsed: z.infer<typeof replySchema>;
    try {
      parsed = replySchema.parse(JSON.parse(String(data)));
    } catch {
      console.log("bridge: ignored a malformed message from the shell");
      return;
    }
    if ("event" in parsed) {
      this.listeners.get(parsed.event)?.(parsed.payload);
      return;
    }
    const p = this.pending.get(parsed.id);
    if (!p) return;
    this.pending.delete(parsed.id);
    if ("error" in parsed) p.reject(parsed.error);
    else p.resolve(parsed.result ?? null);
  }
}
