import { Bridge } from "./bridge";
import { createDemoTransport } from "./fake";
import { InjectedTransport, injectedHost } from "./injected";
import type { Transport } from "./transport";
import { devSocketToken, devSocketUrl, WebSocketTransport } from "./websocket";

export { Bridge } from "./bridge";
export { BridgeError, errorText } from "./transport";
export * from "./schemas";

// Inside the app window the shell injects `window.quillnet`; in a development browser the page
// talks to the development binary over a WebSocket on its own origin.
function detectTransport(): Transport {
  if (__QN_FAKE_BRIDGE__) return createDemoTransport();
  const host = injectedHost();
  if (host) return new InjectedTransport(host);
  const token = devSocketToken();
  if (token === null) console.log("bridge: no shell found and no development token given");
  return new WebSocketTransport(devSocketUrl(token ?? ""));
}

export function createBridge(): Bridge {
  return new Bridge(detectTransport());
}
