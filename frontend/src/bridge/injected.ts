import type { EventCallback, Transport } from "./transport";

// The object that the app window defines on `window` before the page's script runs.
export interface QuillnetHost {
  call(object: string, method: string, args: unknown[]): Promise<unknown>;
  on(event: string, callback: EventCallback): void;
  off(...events: string[]): void;
  clipboardSetText(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    quillnet?: QuillnetHost;
  }
}

export function injectedHost(): QuillnetHost | undefined {
  const host = window.quillnet;
  if (host && typeof host.call === "function" && typeof host.on === "function") return host;
  return undefined;
}

export class InjectedTransport implements Transport {
  constructor(private readonly host: QuillnetHost) {}

  call(object: string, method: string, args: unknown[]): Promise<unknown> {
    // A host that throws synchronously still settles the caller's promise.
    try {
      return Promise.resolve(this.host.call(object, method, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  on(event: string, callback: EventCallback): void {
    this.host.on(event, callback);
  }

  off(...events: string[]): void {
    this.host.off(...events);
  }

  clipboardSetText(text: string): Promise<unknown> {
    try {
      return Promise.resolve(this.host.clipboardSetText(text));
    } catch (e) {
      return Promise.reject(e);
    }
  }
}
