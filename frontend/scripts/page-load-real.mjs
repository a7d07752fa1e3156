// Load run of the page against the real app: the development binary in the end-to-end run's
// local world (e2e/world.mjs) with a catalogue of N servers from the provider simulator, opened in
// Debian's Chromium over the browser transport. Signs in and lets the app refresh the catalogue
// (timing the refresh, the server list and the latency-only engine start as the page sees them),
// opens the Server List, scrolls it top to bottom and back in steps, then waits through a number
// of "ping" events from the engine. Records the same figures as the demo run (page-load.mjs) plus
// the app's resident memory and every event that crossed the transport; fails on the same checks
// and when the pings do not come.
// Usage: node scripts/page-load-real.mjs <quillnet binary> [servers=10000] [pings=10]
// Exit 77 means skipped (no Chromium, binary or proxies). QN_PAGE_LOAD_JSON=file writes the
// figures as JSON; the world's and the app's logs go to QN_PAGE_LOAD_LOGS (default
// build/artifacts/page-load); QN_PAGE_LOAD_PING_LIMIT_S bounds the wait for the pings (default 420 s, past
// the engine's 3 min latency test interval).
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromiumLaunch } from "./chromium.mjs";
import { inOwnNetwork, missingForWorld, repo, World } from "../e2e/world.mjs";
import * as measure from "./page-measure.mjs";

const binary = process.argv[2] ? resolve(process.argv[2]) : "";
const servers = Number(process.argv[3] ?? 10000);
const pings = Number(process.argv[4] ?? 10);
const artifacts = resolve(process.env.QN_PAGE_LOAD_LOGS ?? `${repo}/build/artifacts/page-load`);
const pingLimitMs = Number(process.env.QN_PAGE_LOAD_PING_LIMIT_S ?? 420) * 1000;
// A refresh of the large catalogue and the engine start that follows take a while, much longer
// under ASan.
const kCatalogueLimitMs = 600000;

const missing = missingForWorld(binary);
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(77);
}
// The app only ever runs its latency-only engine here, but as root a namespace keeps the world's
// ports and anything the engine does off the host.
inOwnNetwork("the world's ports are the host's");
const { chromium } = await import("playwright-core");

const figures = { servers, pings };
const failures = [];
const dir = mkdtempSync(join(tmpdir(), "qn-page-load-"));
const world = new World(dir, { servers });
const wire = transportLog();
let browser;
try {
  console.log(`page: starting the world with ${servers} servers and the app (${binary})`);
  await world.start(binary);
  figures.servers = world.catalogue.catalogue.servers.length;
  const appMemory = async () => procMemory(world.app.pid);

  browser = await chromium.launch(chromiumLaunch);
  const page = await browser.newPage({ viewport: measure.viewport });
  page.setDefaultTimeout(120000);
  page.on("websocket", (ws) => wire.watch(ws));
  const sample = await measure.sampler(page, appMemory);

  console.log("page: signing in; the app refreshes the catalogue");
  await page.goto(world.url);
  const signedIn = Date.now();
  wire.mark();
  await measure.signIn(page, "demo", "demo-password");
  await measure.catalogueLoaded(page, kCatalogueLimitMs);
  figures.signIn = {
    catalogueLoadedMs: Date.now() - signedIn,
    updateMs: wire.calls("Data.Update").at(-1)?.ms,
    getServers: wire.calls("Data.GetServers").map((c) => ({ ms: c.ms, kB: c.kB })),
    stopMs: wire.calls("VPNService.Stop").map((c) => c.ms),
    startMs: wire.calls("VPNService.Start").map((c) => c.ms),
  };
  await page.waitForTimeout(1000);
  figures.home = await sample();

  console.log("page: opening the Server List");
  const clicked = Date.now();
  figures.firstRenderMs = await measure.openServerList(page);
  // Latencies fill in with the "ping" events that follow the list's request for a measurement.
  await measure.latenciesIn(page, kCatalogueLimitMs);
  figures.firstLatencyMs = Date.now() - clicked;
  await page.waitForTimeout(500);
  figures.opened = await sample();

  console.log("page: scrolling to the end and back");
  figures.scroll = await measure.scrollToEndAndBack(page);
  figures.scrolled = await sample();

  // The engine measures on its own every 3 minutes; the list asks for a measurement each time it
  // opens. Coming back to it, as a user would, starts the next round of "ping" events.
  console.log(`page: reopening the list and waiting through ${pings} "ping" events`);
  await page.getByRole("button", { name: "Back" }).click();
  // Until its slide out has ended, the list would come back as it was instead of opening anew.
  await page.getByRole("list", { name: "Servers" }).waitFor({ state: "detached" });
  const asked = wire.ping.count;
  await measure.openServerList(page);
  await until(() => wire.ping.count > asked, pingLimitMs);
  await measure.watchFromMiddle(page);
  figures.beforePings = await sample();
  const profile = await profiler(page);
  const from = wire.ping.count;
  const waitStart = Date.now();
  await until(() => wire.ping.count >= from + pings, pingLimitMs);
  figures.pingProfile = await profile.stop();
  figures.readPing = wire.calls("VPNService.ReadPing");
  const came = wire.ping.count - from;
  figures.pingWait = { events: came, ms: Date.now() - waitStart };
  await page.waitForTimeout(1000); // let the last one render
  figures.afterPings = await sample();
  figures.pingUpdates = await measure.longTasks(page, figures);
  if (came < pings) {
    failures.push(`only ${came} of ${pings} "ping" events came in ${pingLimitMs / 1000} s`);
  }
  failures.push(...measure.failuresOf(figures));
} catch (e) {
  failures.push(`the run stopped: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => undefined);
  figures.events = wire.summary();
  const status = await world.stop();
  if (status !== 0) failures.push(`the app ended with status ${status}`);
  mkdirSync(artifacts, { recursive: true });
  spawnSync("sh", ["-c", `cp "${dir}"/*.log "${artifacts}/" 2>/dev/null`]);
  rmSync(dir, { recursive: true, force: true });
}

measure.report(figures);
if (figures.signIn) {
  const s = figures.signIn;
  console.log(`page: engine Stop ${s.stopMs.join(", ")} ms, Start ${s.startMs.join(", ")} ms`);
}
for (const b of figures.events?.ping.rounds ?? []) {
  console.log(
    `page: a round of ${b.events} "ping" events from ${b.fromMs} ms to ${b.toMs} ms after the ` +
      `sign-in, measured servers ${b.firstMeasured} → ${b.lastMeasured}`,
  );
}
if (figures.pingWait) {
  console.log(
    `page: ${figures.pingWait.events} "ping" events in ${figures.pingWait.ms} ms of waiting`,
  );
}
if (figures.pingProfile) {
  console.log(
    `page: page CPU while waiting ${figures.pingProfile.busyMs} ms busy; most self time: ` +
      figures.pingProfile.top.map((f) => `${f.name} ${f.ms} ms`).join(", "),
  );
}
if (process.env.QN_PAGE_LOAD_JSON) {
  writeFileSync(process.env.QN_PAGE_LOAD_JSON, JSON.stringify(figures, null, 2));
}
for (const f of failures) console.log(`FAIL ${f}`);
process.exit(failures.length > 0 ? 1 : 0);

async function until(condition, limitMs) {
  const deadline = Date.now() + limitMs;
  while (!condition() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
}

// The development transport as the page sees it: every call with the time to its answer and the
// answer's size, every event with its size.
function transportLog() {
  const pending = new Map();
  const done = [];
  const ping = {
    count: 0,
    bytes: 0,
    largestEntries: 0,
    largestBytes: 0,
    mostMeasured: 0,
    at: [],
    measured: [],
  };
  const stats = { count: 0 };
  let other = 0;
  let origin = Date.now();
  const since = (t) => (t === undefined ? null : t - origin);
  return {
    ping,
    watch(ws) {
      ws.on("framesent", ({ payload }) => {
        const m = parse(payload);
        if (m?.id) pending.set(m.id, { name: `${m.object}.${m.method}`, t: Date.now() });
      });
      ws.on("framereceived", ({ payload }) => {
        const text = String(payload);
        const m = parse(text);
        if (!m) return;
        if (m.event === "ping") {
          const entries = Object.keys(m.payload ?? {}).length;
          const measured = Object.values(m.payload ?? {}).filter((v) => v > 0).length;
          ping.count += 1;
          ping.bytes += text.length;
          ping.at.push(Date.now());
          ping.measured.push(measured);
          if (entries === figures.servers) ping.firstFullAt ??= Date.now();
          if (measured > ping.mostMeasured) ping.mostMeasuredAt = Date.now();
          ping.largestEntries = Math.max(ping.largestEntries, entries);
          ping.largestBytes = Math.max(ping.largestBytes, text.length);
          ping.mostMeasured = Math.max(ping.mostMeasured, measured);
        } else if (m.event === "stats") {
          stats.count += 1;
        } else if (m.event) {
          other += 1;
        } else if (pending.has(m.id)) {
          const call = pending.get(m.id);
          pending.delete(m.id);
          done.push({
            name: call.name,
            ms: Date.now() - call.t,
            kB: Math.round(text.length / 1024),
            error: m.error,
          });
        }
      });
    },
    // Times in the summary count from here.
    mark() {
      origin = Date.now();
    },
    calls: (name) => done.filter((c) => c.name === name),
    summary() {
      const gaps = ping.at.slice(1).map((t, i) => t - ping.at[i]);
      return {
        ping: {
          count: ping.count,
          kB: Math.round(ping.bytes / 1024),
          largestEntries: ping.largestEntries,
          largestKB: Math.round(ping.largestBytes / 1024),
          mostMeasured: ping.mostMeasured,
          firstCompleteMs: since(ping.firstFullAt),
          mostMeasuredMs: since(ping.mostMeasuredAt),
          rounds: rounds(ping.at, ping.measured).map((r) => ({
            ...r,
            fromMs: since(r.fromMs),
            toMs: since(r.toMs),
          })),
          medianGapMs: gaps.sort((a, b) => a - b)[Math.floor(gaps.length / 2)] ?? null,
        },
        stats,
        other,
        // Calls still waiting for their answer when the run ended.
        unanswered: [...pending.values()].map((c) => ({ name: c.name, ms: Date.now() - c.t })),
      };
    },
  };
}

// Events that follow each other within 5 s belong to one round of latency tests.
function rounds(at, measured) {
  const out = [];
  at.forEach((t, i) => {
    const last = out.at(-1);
    if (last && t - last.toMs < 5000) {
      last.events += 1;
      last.toMs = t;
      last.lastMeasured = measured[i];
    } else {
      out.push({
        events: 1,
        fromMs: t,
        toMs: t,
        firstMeasured: measured[i],
        lastMeasured: measured[i],
      });
    }
  });
  return out;
}

// A CPU profile of the page from now until `stop`, which returns the time not idle and the
// functions with the most self time.
async function profiler(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.start");
  return {
    async stop() {
      const { profile } = await cdp.send("Profiler.stop");
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const deltas = profile.timeDeltas;
      profile.samples.forEach((id, i) => {
        const f = byId.get(id).callFrame;
        const name = f.functionName || "(anonymous)";
        const key = f.url
          ? `${name} (${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1})`
          : name;
        self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000);
      });
      const idle = (self.get("(idle)") ?? 0) + (self.get("(program)") ?? 0);
      const total = [...self.values()].reduce((a, b) => a + b, 0);
      const top = [...self.entries()]
        .filter(([k]) => !["(idle)", "(program)"].includes(k))
        .sort((a, b) => b[1] - a[1])
        .slice(0, 8)
        .map(([name, ms]) => ({ name, ms: Math.round(ms) }));
      return { busyMs: Math.round(total - idle), top };
    },
  };
}

function parse(payload) {
  try {
    return JSON.parse(String(payload));
  } catch {
    return null;
  }
}

// The app's resident memory now and at its peak, from /proc.
function procMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kB = (field) => Number(status.match(new RegExp(`^${field}:\\s+(\\d+)`, "m"))?.[1] ?? NaN);
  return {
    appRssMiB: measure.round1(kB("VmRSS") / 1024),
    appPeakMiB: measure.round1(kB("VmHWM") / 1024),
  };
}
