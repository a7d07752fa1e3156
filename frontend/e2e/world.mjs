// The local world of the end-to-end run: the provider simulator (which also answers the latency
// probes), the fake speed-test service and two real proxies (the shadowsocks one behind a relay
// that slows each new connection), all on loopback ports chosen at start, and the development
// binary serving the page over its browser transport. As root, a second namespace behind a veth
// holds a web server to download from through the tunnel.
import { execFile, spawn, spawnSync } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { connect, createServer } from "node:net";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromiumPath } from "../scripts/chromium.mjs";

export const repo = resolve(import.meta.dirname, "../..");
const python = "/usr/bin/python3";
const ssPassword = "e2e-world-ss-password";

export async function freePort() {
  return (await freePorts(1))[0];
}

// `count` distinct free loopback ports. All are held until each is known: a port closed and asked
// for again can come back, and two children told the same port would collide.
export async function freePorts(count) {
  const held = [];
  try {
    for (let i = 0; i < count; i++) {
      const s = createServer();
      held.push(s);
      await new Promise((res, rej) => {
        s.once("error", rej);
        s.listen(0, "127.0.0.1", res);
      });
    }
    return held.map((s) => s.address().port);
  } finally {
    await Promise.all(held.map((s) => new Promise((res) => s.close(() => res()))));
  }
}

// Starts a child whose output goes to a log file; resolves once `ready` matches a stdout line
// (the match is returned) or at once when no pattern is given.
function start(name, cmd, args, { dir, env, ready, timeoutMs = 20000 } = {}) {
  const child = spawn(cmd, args, {
    env: { ...process.env, ...env },
    cwd: dir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  // Appended: a child started again (the provider after its outage) keeps the earlier lines.
  const log = createWriteStream(`${World.logDir}/${name}.log`, { flags: "a" });
  child.stderr.pipe(log);
  const lines = createInterface({ input: child.stdout });
  const seen = [];
  return new Promise((res, rej) => {
    const timer = setTimeout(
      () => rej(new Error(`${name} did not start in ${timeoutMs} ms:\n${seen.join("\n")}`)),
      timeoutMs,
    );
    child.once("exit", (code) => {
      clearTimeout(timer);
      rej(new Error(`${name} exited with ${code} before it was ready:\n${seen.join("\n")}`));
    });
    let done = false;
    lines.on("line", (line) => {
      log.write(line + "\n");
      if (done) return;
      seen.push(line);
      const m = ready ? line.match(ready) : [];
      if (m) {
        done = true;
        clearTimeout(timer);
        child.removeAllListeners("exit");
        res({ child, match: m, seen });
      }
    });
    if (!ready) {
      done = true;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      res({ child, match: [], seen });
    }
  });
}

// What keeps a run of the world with this binary from starting (Chromium, the binary, the
// proxies), or null.
export function missingForWorld(binary) {
  if (!existsSync(chromiumPath)) return `${chromiumPath} is not installed`;
  if (!binary || !existsSync(binary)) return `no development binary at "${binary}"`;
  for (const tool of ["ss-server", "microsocks"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0)
      return `${tool} is not installed`;
  }
  return null;
}

// As root, runs this script again in a network namespace of its own (only loopback, up) and
// exits with its status; returns in that run, or at once when not root, saying what that costs.
export function inOwnNetwork(withoutIt) {
  if (process.env.QN_E2E_NETNS) return;
  const root = process.getuid?.() === 0;
  if (root && spawnSync("sh", ["-c", "command -v unshare && command -v ip"]).status === 0) {
    const inner = spawnSync(
      "unshare",
      [
        "-n",
        "sh",
        "-c",
        'ip link set lo up && exec "$0" "$@"',
        process.execPath,
        ...process.argv.slice(1),
      ],
      { stdio: "inherit", env: { ...process.env, QN_E2E_NETNS: "1" } },
    );
    process.exit(inner.status ?? 1);
  }
  console.log(`note: not root; running without a network namespace (${withoutIt})`);
}

export class World {
  static logDir = "/tmp";

  // `options.servers`: a catalogue of that many servers in all, the regular ones first and the
  // rest generated (see `generatedServers`); the regular catalogue when absent.
  constructor(dir, { servers = 0 } = {}) {
    this.dir = dir;
    this.servers = servers;
    this.children = [];
    this.relays = [];
    World.logDir = dir;
    mkdirSync(dir, { recursive: true });
  }

  async start(binary) {
    const [ssPort, socksPort, deadPort] = await freePorts(3); // nothing listens on deadPort
    // As root the proxy runs as "nobody", whose connections a rule keeps off the tunnel: without
    // it a connection the proxy makes for the tunnel would be caught by the tunnel again.
    const asNobody = process.getuid?.() === 0 ? ["-a", "nobody"] : [];
    this.children.push(
      (
        await start("ss-server", "ss-server", [
          "-s",
          "127.0.0.1",
          "-p",
          String(ssPort),
          "-k",
          ssPassword,
          "-m",
          "chacha20-ietf-poly1305",
          "-u",
          "-v",
          ...asNobody,
        ])
      ).child,
      (await start("microsocks", "microsocks", ["-i", "127.0.0.1", "-p", String(socksPort)])).child,
    );
    this.socksPort = socksPort;
    // The shadowsocks server is reached through a relay that holds each new connection back
    // for a while: of the two live servers, SOCKS is always the faster one.
    const slowPort = await this.delayRelay(ssPort, kRelayDelayMs);
    this.catalogue = catalogue(slowPort, socksPort, deadPort);
    const list = this.catalogue.catalogue.servers;
    list.push(...generatedServers(this.servers - list.length, socksPort, deadPort));
    this.catalogueFile = `${this.dir}/catalogue.json`;
    writeFileSync(this.catalogueFile, JSON.stringify(this.catalogue));
    this.faultFile = `${this.dir}/fault.json`;
    await this.startProvider();

    const speed = await start(
      "speedtest-sim",
      python,
      [
        `${repo}/tools/speedtest_sim/speedtest_sim.py`,
        "--port",
        "0",
        "--down-rate",
        "4000000",
        "--up-rate",
        "2000000",
      ],
      { ready: /^port (\d+)$/ },
    );
    this.children.push(speed.child);
    this.speedTestBase = `http://127.0.0.1:${speed.match[1]}`;

    this.endpointsFile = `${this.dir}/endpoints.json`;
    writeFileSync(
      this.endpointsFile,
      JSON.stringify({
        providerHost: `127.0.0.1:${this.providerPort}`,
        // The simulator's own payload key and nonce (its defaults).
        payloadKeyHex: "6c6f63616c2d776f726c642d6b657921",
        payloadNonceHex: "6c6f63616c2d6e6f6e636521",
        extraCaFile: this.caFile,
        ipInfoHost: `127.0.0.1:${this.ipinfoPort}`,
        // Every status counts as an answer to a latency probe; the simulator's HTTPS port is one.
        probeUrl: `https://127.0.0.1:${this.providerPort}/`,
        plainResolver: "127.0.0.1",
        speedTestBase: this.speedTestBase,
      }),
    );
    await this.startApp(binary);
  }

  // First start picks free ports; a restart (after `stopProvider`) takes the same ones again.
  async startProvider() {
    const args = [
      `${repo}/tools/provider_sim/provider_sim.py`,
      "--port",
      String(this.providerPort ?? 0),
      "--ipinfo-port",
      String(this.ipinfoPort ?? 0),
      "--ca-dir",
      this.dir,
      "--catalogue",
      this.catalogueFile,
      "--fault-file",
      this.faultFile,
      "--exit-with-parent",
    ];
    const sim = await start("provider-sim", python, args, { ready: /^ready$/ });
    for (const line of sim.seen) {
      let m;
      if ((m = line.match(/^provider https:\/\/127\.0\.0\.1:(\d+)\//))) this.providerPort = +m[1];
      if ((m = line.match(/^ipinfo http:\/\/127\.0\.0\.1:(\d+)\//))) this.ipinfoPort = +m[1];
      if ((m = line.match(/^ca (.+)$/))) this.caFile = m[1];
    }
    this.provider = sim.child;
  }

  async stopProvider() {
    await stopChild(this.provider);
    this.provider = null;
  }

  async startApp(binary) {
    const work = `${this.dir}/app`;
    mkdirSync(work, { recursive: true });
    const app = await start("app", binary, [], {
      dir: work,
      env: {
        QN_DEV_TRANSPORT: "browser",
        QN_DEV_ENDPOINTS: this.endpointsFile,
        // The page keeps its token in the run's memory here: no secret service is needed.
        DBUS_SESSION_BUS_ADDRESS: "disabled:",
        ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
      },
      ready: /browser transport: open (http:\/\/127\.0\.0\.1:\d+\/\?token=\w+)/,
      timeoutMs: 60000,
    });
    this.app = app.child;
    this.url = app.match[1];
    this.origin = new URL(this.url).origin;
  }

  // A second network namespace behind a veth, reached through the default route only, with a web
  // server that streams a paced body for a minute: a download from it runs through the tunnel
  // while one is up. Needs root inside the run's own namespace.
  async startRemote() {
    const uid = (await sh("id -u nobody")).trim();
    this.remoteNs = `qne2e${process.pid}`;
    const ns = this.remoteNs;
    await sh(
      [
        `ip netns add ${ns}`,
        `ip link add qne2e0 type veth peer name qne2e1 netns ${ns}`,
        `ip addr add 198.18.0.1/24 dev qne2e0`,
        `ip link set qne2e0 up`,
        // The device is named: while a tunnel is up the gateway itself would resolve into it.
        `ip route add default via 198.18.0.2 dev qne2e0`,
        `ip -n ${ns} link set lo up`,
        `ip -n ${ns} addr add 198.18.0.2/24 dev qne2e1`,
        `ip -n ${ns} link set qne2e1 up`,
        `ip -n ${ns} addr add ${kRemoteWeb}/32 dev lo`,
        // The proxy's connections look up a table of their own, ahead of the tunnel's rules.
        `ip route add default via 198.18.0.2 dev qne2e0 table 8999`,
        `ip rule add uidrange ${uid}-${uid} lookup 8999 priority 8999`,
      ].join(" && "),
    );
    const web = await start(
      "remote-web",
      "ip",
      ["netns", "exec", ns, python, "-c", kPacedWeb, kRemoteWeb, "8080"],
      { ready: /^ready$/ },
    );
    this.children.push(web.child);
    this.remoteUrl = `http://${kRemoteWeb}:8080/`;
  }

  // Listens on a free loopback port and forwards each connection to `port` after `delayMs`.
  async delayRelay(port, delayMs) {
    const relay = createServer((client) => {
      client.pause();
      client.on("error", () => undefined);
      const timer = setTimeout(() => {
        const upstream = connect(port, "127.0.0.1", () => {
          client.pipe(upstream).pipe(client);
          client.resume();
        });
        upstream.on("error", () => client.destroy());
        client.on("close", () => upstream.destroy());
      }, delayMs);
      client.on("close", () => clearTimeout(timer));
    });
    await new Promise((res) => relay.listen(0, "127.0.0.1", res));
    this.relays.push(relay);
    return relay.address().port;
  }

  // Adds a server to the provider's catalogue while it runs.
  async addServer(server) {
    this.catalogue.catalogue.servers.push(server);
    await this.admin("catalogue", this.catalogue.catalogue);
  }

  admin(action, body) {
    const text = JSON.stringify(body);
    return new Promise((res, rej) => {
      const req = request(
        {
          host: "127.0.0.1",
          port: this.providerPort,
          path: `/admin/${action}`,
          method: "POST",
          ca: readFileSync(this.caFile),
          headers: {
            "Content-Type": "application/json",
            "Content-Length": Buffer.byteLength(text),
          },
        },
        (reply) => {
          reply.resume();
          reply.on("end", () =>
            reply.statusCode === 200
              ? res()
              : rej(new Error(`admin ${action}: ${reply.statusCode}`)),
          );
        },
      );
      req.on("error", rej);
      req.end(text);
    });
  }

  // Every reply of the provider follows `fault` until it is cleared with null.
  setFault(fault) {
    writeFileSync(this.faultFile, fault ? JSON.stringify(fault) : "{}");
  }

  // Stops everything; returns the app's exit status (null when it had to be killed).
  async stop() {
    const app = this.app;
    const all = [app, this.provider, ...this.children].filter(Boolean);
    await Promise.all(all.map(stopChild));
    for (const relay of this.relays) relay.close();
    if (this.remoteNs) await sh(`ip netns delete ${this.remoteNs}`).catch(() => undefined);
    return app ? app.exitCode : 0;
  }
}

const kRelayDelayMs = 1000;
const kRemoteWeb = "198.19.1.10";
const kPacedWeb = `
import http.server, sys, time
class Paced(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(64 * 1024 * 1200))
        self.end_headers()
        for _ in range(1200):
            self.wfile.write(b"q" * 64 * 1024)
            time.sleep(0.05)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Paced)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
`;

// Runs a shell command; resolves with its output, rejects with its error output.
export function sh(command) {
  return new Promise((res, rej) =>
    execFile("sh", ["-c", command], (e, out, err) =>
      e ? rej(new Error(`${command}: ${err || e.message}`)) : res(out),
    ),
  );
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 10000);
    child.once("exit", () => {
      clearTimeout(kill);
      res();
    });
    child.kill("SIGTERM");
  });
}

function catalogue(ssPort, socksPort, deadPort) {
  const server = (id, title, photo, operators, outbound) => ({
    id,
    title,
    photo,
    protocol: outbound.type,
    operators,
    config_document: { outbounds: [{ tag: "proxy", server: "127.0.0.1", ...outbound }] },
  });
  return {
    users: [
      // Ends 2 days, 3 hours and a half after the world starts.
      {
        username: "demo",
        password: "demo-password",
        multilogin: "2",
        expireDate: localStamp(new Date(Date.now() + ((2 * 24 + 3) * 60 + 30) * 60 * 1000)),
      },
    ],
    // The network of Beta Fibre, the operator of both live servers: Smart chooses between them.
    ipinfo: { status: "success", as: "AS64502 Local Test Network", query: "127.0.0.1" },
    catalogue: {
      operators: { "op-alpha": "Alpha Mobile", "op-beta": "Beta Fibre" },
      asns: { "op-alpha": "AS64500", "op-beta": "AS64502" },
      special_setting: {
        enabled: true,
        settings: { title: "Special", config: "warp" },
        asn_based: [],
      },
      servers: [
        server("local-ss", "Local Shadowsocks", "de", ["op-alpha", "op-beta"], {
          type: "shadowsocks",
          server_port: ssPort,
          method: "chacha20-ietf-poly1305",
          password: ssPassword,
        }),
        server("local-socks", "Local SOCKS", "nl", ["op-beta"], {
          type: "socks",
          server_port: socksPort,
          version: "5",
        }),
        server("local-dead", "Closed Port", "fr", ["op-alpha"], {
          type: "socks",
          server_port: deadPort,
          version: "5",
        }),
      ],
    },
  };
}

// `count` servers for load runs (none when `count` is not positive). Every tenth is a SOCKS
// server at the world's proxy, so its latency test is a real one (through the proxy to the
// probe); the others are shadowsocks, SOCKS and VMess servers on a port where nothing listens,
// whose tests fail at once, as a catalogue with many unreachable servers would. Titles, flags
// and operators vary so that the list looks and filters like a real one.
export function generatedServers(count, socksPort, deadPort) {
  const flags = ["de", "nl", "fr", "gb", "us", "se", "fi", "pl", "ca", "jp", "sg", ""];
  const operators = [["op-alpha"], ["op-beta"], ["op-alpha", "op-beta"]];
  const servers = [];
  for (let i = 0; i < count; i++) {
    const n = String(i + 1).padStart(5, "0");
    let outbound;
    if (i % 10 === 0) {
      outbound = { type: "socks", server_port: socksPort, version: "5" };
    } else if (i % 3 === 0) {
      outbound = { type: "socks", server_port: deadPort, version: "5" };
    } else if (i % 3 === 1) {
      outbound = {
        type: "shadowsocks",
        server_port: deadPort,
        method: "chacha20-ietf-poly1305",
        password: `load-password-${n}`,
      };
    } else {
      outbound = {
        type: "vmess",
        server_port: deadPort,
        uuid: `00000000-0000-4000-8000-0000000${n}`,
        security: "auto",
        alter_id: 0,
      };
    }
    servers.push({
      id: `load-${n}`,
      title: `Load Server ${n}`,
      photo: flags[i % flags.length],
      protocol: outbound.type,
      operators: operators[i % operators.length],
      config_document: { outbounds: [{ tag: "proxy", server: "127.0.0.1", ...outbound }] },
    });
  }
  return servers;
}

// Local time text the way the provider writes expiry dates.
function localStamp(d) {
  const p = (n) => String(n).padStart(2, "0");
  return (
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
  );
}
