import { Bridge } from "./bridge";
import { FakeTransport } from "./fake";
import { InjectedTransport, type QuillnetHost } from "./injected";
import { devSocketToken, kConnectionLost, WebSocketTransport } from "./websocket";

// A socket the test drives by hand: it records what the page sends and delivers what the test
// gives it.
class ScriptedSocket {
  static OPEN = 1;
  readyState = 0;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  deliver(message: unknown) {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

function socketBridge() {
  const sockets: ScriptedSocket[] = [];
  const transport = new WebSocketTransport("ws://127.0.0.1:1/ws?token=t", 10, (url) => {
    const s = new ScriptedSocket(url);
    sockets.push(s);
    return s as unknown as WebSocket;
  });
  return { bridge: new Bridge(transport), sockets };
}

describe("development socket", () => {
  it("sends calls as {id, object, method, args} once open and settles them by id", async () => {
    const { bridge, sockets } = socketBridge();
    const login = bridge.Data.Login("alice", "pw");
    const me = bridge.Data.Me();
    expect(sockets[0].sent).toEqual([]);
    sockets[0].open();
    expect(sockets[0].sent).toEqual([
      { id: 1, object: "Data", method: "Login", args: ["alice", "pw"] },
      { id: 2, object: "Data", method: "Me", args: [] },
    ]);
    sockets[0].deliver({ id: 2, error: "invalid token" });
    sockets[0].deliver({ id: 1, result: "tok" });
    await expect(login).resolves.toBe("tok");
    await expect(me).rejects.toMatchObject({ message: "invalid token" });
  });

  it("passes null results and null arguments through", async () => {
    const { bridge, sockets } = socketBridge();
    sockets[0].open();
    const set = bridge.Data.SetToken(null);
    const load = bridge.Secrets.Load();
    expect(sockets[0].sent).toEqual([
      { id: 1, object: "Data", method: "SetToken", args: [null] },
      { id: 2, object: "Secrets", method: "Load", args: [] },
    ]);
    sockets[0].deliver({ id: 1 });
    sockets[0].deliver({ id: 2, result: null });
    await expect(set).resolves.toBeUndefined();
    await expect(load).resolves.toBeNull();
  });

  it("delivers events by name and drops malformed messages and payloads", async () => {
    const { bridge, sockets } = socketBridge();
    sockets[0].open();
    const stats: unknown[] = [];
    bridge.on("stats", (s) => stats.push(s));
    sockets[0].deliver("not json");
    sockets[0].deliver({ event: "stats", payload: { uploadSpeed: "fast" } });
    const good = { uploadSpeed: 1, downloadSpeed: 2, upload: 3, download: 4 };
    sockets[0].deliver({ event: "stats", payload: good });
    sockets[0].deliver({ event: "ping", payload: { a: 1 } });
    expect(stats).toEqual([good]);
  });

  it("rejects calls that were sent when the connection drops, and reconnects", async () => {
    const { bridge, sockets } = socketBridge();
    sockets[0].open();
    const pending = bridge.VPNService.Stop();
    sockets[0].drop();
    await expect(pending).rejects.toThrow(kConnectionLost);
    const later = bridge.VPNService.ReadPing();
    await vi.waitFor(() => expect(sockets).toHaveLength(2));
    sockets[1].open();
    expect(sockets[1].sent).toEqual([
      { id: 2, object: "VPNService", method: "ReadPing", args: [] },
    ]);
    sockets[1].deliver({ id: 2, result: null });
    await expect(later).resolves.toBeUndefined();
  });

  it("copies to the clipboard through the shell", async () => {
    const { bridge, sockets } = socketBridge();
    sockets[0].open();
    const done = bridge.clipboardSetText("Quillnet\nx");
    expect(sockets[0].sent).toEqual([
      { id: 1, object: "Shell", method: "ClipboardSetText", args: ["Quillnet\nx"] },
    ]);
    sockets[0].deliver({ id: 1, result: true });
    await expect(done).resolves.toBeUndefined();
    // A shell that could not reach the clipboard says false: that is a failure too.
    const refused = bridge.clipboardSetText("y");
    sockets[0].deliver({ id: 2, result: false });
    await expect(refused).rejects.toThrow("the clipboard refused the text");
  });

  it("takes the token from the address once and keeps it for the tab", () => {
    window.history.replaceState(null, "", "/settings?token=abc%2B1&x=2#h");
    expect(devSocketToken()).toBe("abc+1");
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(
      "/settings?x=2#h",
    );
    expect(devSocketToken()).toBe("abc+1");
  });
});

describe("Bridge", () => {
  it("rejects a reply of the wrong shape", async () => {
    const bridge = new Bridge(new FakeTransport({ "Data.Me": () => ({ username: "a" }) }));
    await expect(bridge.Data.Me()).rejects.toThrow("unexpected reply from Data.Me");
  });

  it("keeps one shell subscription per event and removes it with the last listener", () => {
    const fake = new FakeTransport();
    const off = vi.spyOn(fake, "off");
    const bridge = new Bridge(fake);
    const seen: string[] = [];
    const a = bridge.on("smartServerId", (id) => seen.push(`a:${id}`));
    const b = bridge.on("smartServerId", (id) => seen.push(`b:${id}`));
    fake.emit("smartServerId", "s1");
    a();
    fake.emit("smartServerId", "s2");
    expect(off).not.toHaveBeenCalled();
    b();
    expect(off).toHaveBeenCalledWith("smartServerId");
    fake.emit("smartServerId", "s3");
    expect(seen).toEqual(["a:s1", "b:s1", "b:s2"]);
  });

  it("calls the injected host and keeps its error text exactly", async () => {
    const host: QuillnetHost = {
      call: vi.fn(async (object: string, method: string) => {
        if (method === "Update") throw "database error: disk full";
        return object === "SpeedTest" ? 7 : null;
      }),
      on: vi.fn(),
      off: vi.fn(),
      clipboardSetText: vi.fn(() => {
        throw new Error("no clipboard");
      }),
    };
    const bridge = new Bridge(new InjectedTransport(host));
    await expect(bridge.SpeedTest.Start()).resolves.toBe(7);
    await expect(bridge.Data.Update()).rejects.toMatchObject({
      message: "database error: disk full",
    });
    await expect(bridge.clipboardSetText("x")).rejects.toThrow("no clipboard");
    await bridge.VPNService.Start(1, true, false, "srv", true, ["1.1.1.1"]);
    expect(host.call).toHaveBeenLastCalledWith("VPNService", "Start", [
      1,
      true,
      false,
      "srv",
      true,
      ["1.1.1.1"],
    ]);
  });
});
