#pragma once

namespace quillnet::shell {
// Injected into the app window before the page's own script (see window_linux.cpp and
// window_windows.cpp).
inline constexpr const char* kPageHostScript = R"js(
// Injected into the app window before the page's own script: the page's `window.quillnet`.
// Calls travel to the shell as script messages (WebKit) or web messages (WebView2); the shell
// answers through __quillnetReceive (WebKit) or a web message holding the reply (WebView2).
(() => {
  if (window.quillnet) return;
  const webview = window.chrome?.webview;
  const channel = window.webkit?.messageHandlers?.quillnet ?? webview;
  if (!channel) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const send = (object, method, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, object, method, args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  const host = Object.freeze({
    call: (object, method, args) =>
      send(String(object), String(method), Array.isArray(args) ? args : []),
    on: (event, callback) => {
      listeners.set(String(event), callback);
    },
    off: (...events) => {
      for (const event of events) listeners.delete(String(event));
    },
    clipboardSetText: (text) => send("Shell", "ClipboardSetText", [String(text)]),
  });
  const receive = (message) => {
    if (typeof message.event === "string") {
      const callback = listeners.get(message.event);
      if (callback) {
        try {
          callback(message.payload);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if ("error" in message) call.reject(message.error);
    else call.resolve(message.result === undefined ? null : message.result);
  };
  Object.defineProperty(window, "quillnet", { value: host });
  Object.defineProperty(window, "__quillnetReceive", { value: receive });
  if (channel === webview) webview.addEventListener("message", (e) => receive(e.data));
})();
)js";
}  // namespace quillnet::shell
