// The host script that both windows inject, run against a stand-in for each web view's channel:
// WebKit's script-message handler with replies through __quillnetReceive, and WebView2's
// chrome.webview with replies as web messages.
// Usage: node page_host_script_test.mjs <shell/page_host_script.h>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const header = readFileSync(process.argv[2], "utf8");
const script = header.match(/R"js\(([\s\S]*?)\)js"/)[1];

function webkitWindow() {
  const sent = [];
  const window = {
    webkit: {
      messageHandlers: { quillnet: { postMessage: (m) => sent.push(m) } },
    },
  };
  return {
    window,
    sent,
    deliver: (message) => window.__quillnetReceive(message),
  };
}

function webviewWindow() {
  const sent = [];
  const listeners = [];
  const window = {
    chrome: {
      webview: {
        postMessage: (m) => sent.push(m),
        addEventListener: (type, fn) =>
          type === "message" && listeners.push(fn),
      },
    },
  };
  return {
    window,
    sent,
    deliver: (message) => listeners.forEach((fn) => fn({ data: message })),
  };
}

let failures = 0;
let passes = 0;
for (const [name, make] of [
  ["webkit", webkitWindow],
  ["webview2", webviewWindow],
]) {
  try {
    const { window, sent, deliver } = make();
    vm.runInNewContext(script, { window, console });
    assert.ok(window.quillnet, "window.quillnet is defined");

    const ok = window.quillnet.call("Data", "Login", ["alice", "pw"]);
    const bad = window.quillnet.call("Data", "Me", []);
    assert.deepEqual(
      sent.map((m) => JSON.parse(m)),
      [
        { id: 1, object: "Data", method: "Login", args: ["alice", "pw"] },
        { id: 2, object: "Data", method: "Me", args: [] },
      ],
    );
    const outcome = {};
    ok.then((v) => (outcome.ok = v));
    bad.catch((e) => (outcome.bad = e));
    deliver({ id: 2, error: "invalid token" });
    deliver({ id: 1, result: "tok" });
    // Every promise reaction has run once the next macrotask starts.
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(outcome, { ok: "tok", bad: "invalid token" });

    const payloads = [];
    window.quillnet.on("status", (p) => payloads.push(p));
    deliver({ event: "status", payload: { connected: true } });
    window.quillnet.off("status");
    deliver({ event: "status", payload: { connected: false } });
    assert.deepEqual(payloads, [{ connected: true }]);
    console.log(`ok ${name}`);
    passes++;
  } catch (e) {
    console.log(`FAILED ${name}: ${e.stack}`);
    failures++;
  }
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
