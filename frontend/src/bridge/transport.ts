// The one seam between the page and the shell. Two implementations exist: the object that the
// app window injects, and a WebSocket used when the page runs in a development browser.

export type EventCallback = (payload: unknown) => void;

export interface Transport {
  // Calls a method of a bound backend object. Resolves with the method's JSON result; rejects
  // with the backend's error text (a string or an Error carrying it).
  call(object: string, method: string, args: unknown[]): Promise<unknown>;
  // Registers the page's single listener for a named event; `callback` runs on every delivery.
  on(event: string, callback: EventCallback): void;
  // Removes the listener of each named event.
  off(...events: string[]): void;
  // Puts a text on the system clipboard.
  clipboardSetText(text: string): Promise<unknown>;
}

// The text of a rejected call, exactly as the backend gave it.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(reason);
}

export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}
