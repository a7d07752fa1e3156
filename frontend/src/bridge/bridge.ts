import { z } from "zod";
import {
  type EventName,
  type EventPayload,
  eventSchemas,
  MOperator,
  MServer,
  MUpdate,
  MUser,
} from "./schemas";
import { BridgeError, errorText, type Transport } from "./transport";

const nothing = z.unknown().transform(() => undefined);
// The shell answered a clipboard call with false: the text is not on the clipboard.
export const kClipboardRefused = "the clipboard refused the text";

// Typed access to the bound backend objects and events. Every failure becomes a BridgeError whose
// message is the backend's text unchanged, since callers compare some texts exactly.
export class Bridge {
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private readonly transport: Transport) {}

  readonly Data = {
    Login: (username: string, password: string) =>
      this.invoke("Data", "Login", [username, password], z.string()),
    SetToken: (token: string | null) => this.invoke("Data", "SetToken", [token], nothing),
    Me: () => this.invoke("Data", "Me", [], MUser),
    Update: () => this.invoke("Data", "Update", [], MUpdate),
    GetServers: () => this.invoke("Data", "GetServers", [], z.array(MServer)),
    GetOperators: () => this.invoke("Data", "GetOperators", [], z.array(MOperator)),
  };

  readonly VPNService = {
    Start: (
      mode: number,
      ispBased: boolean,
      gool: boolean,
      serverId: string,
      connect: boolean,
      dnsServers: string[],
    ) =>
      this.invoke(
        "VPNService",
        "Start",
        [mode, ispBased, gool, serverId, connect, dnsServers],
        nothing,
      ),
    Stop: () => this.invoke("VPNService", "Stop", [], nothing),
    // Shuffle and Strict Routing for the next Start; strict false ends a held lockdown.
    SetOptions: (shuffle: boolean, strict: boolean) =>
      this.invoke("VPNService", "SetOptions", [shuffle, strict], nothing),
    ReadPing: () => this.invoke("VPNService", "ReadPing", [], nothing),
  };

  readonly SpeedTest = {
    Start: () => this.invoke("SpeedTest", "Start", [], z.number()),
    Stop: () => this.invoke("SpeedTest", "Stop", [], nothing),
  };

  // Protected per-user storage of the access token (kept by the shell, never in web storage).
  readonly Secrets = {
    Load: () => this.invoke("Secrets", "Load", [], z.string().nullable()),
    Store: (token: string) => this.invoke("Secrets", "Store", [token], nothing),
    Clear: () => this.invoke("Secrets", "Clear", [], nothing),
  };

  // Fails when the shell could not put the text on the clipboard, whether it threw or said false.
  async clipboardSetText(text: string): Promise<void> {
    let done: unknown;
    try {
      done = await this.transport.clipboardSetText(text);
    } catch (e) {
      throw new BridgeError(errorText(e));
    }
    if (done === false) throw new BridgeError(kClipboardRefused);
  }

  // Subscribes to a named event until the returned function is called. Payloads that do not fit
  // the event's shape are dropped.
  on<E extends EventName>(event: E, callback: (payload: EventPayload<E>) => void): () => void {
    const schema = eventSchemas[event];
    const listener = (raw: unknown) => {
      const parsed = schema.safeParse(raw);
      if (parsed.success) callback(parsed.data as EventPayload<E>);
      else console.log(`bridge: dropped a malformed "${event}" event`);
    };
    let set = this.listeners.get(event);
    if (!set) {
      const fresh = new Set<(payload: unknown) => void>();
      this.listeners.set(event, fresh);
      this.transport.on(event, (payload) => {
        for (const l of [...fresh]) l(payload);
      });
      set = fresh;
    }
    set.add(listener);
    return () => {
      const current = this.listeners.get(event);
      if (!current?.delete(listener) || current.size > 0) return;
      this.listeners.delete(event);
      this.transport.off(event);
    };
  }

  // Removes every subscription to the named events.
  offAll(...events: EventName[]): void {
    for (const event of events) {
      if (this.listeners.delete(event)) this.transport.off(event);
    }
  }

  private async invoke<T>(
    object: string,
    method: string,
    args: unknown[],
    schema: z.ZodType<T>,
  ): Promise<T> {
    let raw: unknown;
    try {
      raw = await this.transport.call(object, method, args);
    } catch (e) {
      throw new BridgeError(errorText(e));
    }
    const parsed = schema.safeParse(raw);
    if (!parsed.success) throw new BridgeError(`unexpected reply from ${object}.${method}`);
    return parsed.data;
  }
}
