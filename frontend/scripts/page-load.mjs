// Load run of the page with a large catalogue: the demo build with N generated servers, opened in
// Debian's Chromium. Signs in, opens the Server List, scrolls it top to bottom and back in steps,
// then waits through a number of "ping" updates. Prints time to first render, frame times while
// scrolling, JS heap and DOM size at each stage; fails when the list does not reach its last
// server, holds more rows than a windowed list should, or the heap grows across the updates.
// Usage: node scripts/page-load.mjs [servers=10000] [pings=10] [ping every ms=2000]
// QN_PAGE_LOAD_NO_BUILD=1 reuses dist-fake; QN_PAGE_LOAD_JSON=file writes the figures as JSON.
/* global document, window, requestAnimationFrame */
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { chromiumLaunch } from "./chromium.mjs";
import { startDemoPreview } from "./demo-preview.mjs";

const servers = Number(process.argv[2] ?? 10000);
const pings = Number(process.argv[3] ?? 10);
const pingEvery = Number(process.argv[4] ?? 2000);
// Rows a windowed list may hold at once in a 635 px high window (visible rows and overscan, the
// focused row); the unwindowed list holds one per server.
const kMaxRows = 60;
// Heap growth allowed across the ping updates, after a collection: more is a leak.
const kMaxGrowth = 2 * 1024 * 1024;
const kScrollStep = 400; // px per animation frame
const kFrameMs = 1000 / 60;

const { base, stop } = await startDemoPreview({
  build: process.env.QN_PAGE_LOAD_NO_BUILD !== "1",
});

const figures = { servers, pings, pingEveryMs: pingEvery };
const failures = [];
let browser;
try {
  browser = await chromium.launch(chromiumLaunch);
  const page = await browser.newPage({ viewport: { width: 400, height: 635 } });
  page.setDefaultTimeout(120000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const sample = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const [rows, elements] = await page.evaluate(() => [
      document.querySelectorAll('[aria-label="Servers"] [data-server-id]').length,
      document.querySelectorAll("*").length,
    ]);
    // Nodes counts every DOM node alive in the renderer, also detached ones not yet collected.
    return { heapMiB: mib(usedSize), elements, domNodes: m.Nodes, rows };
  };

  console.log(`page: signing in to the demo build with ${servers} servers`);
  await page.goto(`${base}/?servers=${servers}&pingEvery=${pingEvery}`);
  await page.getByPlaceholder("Username").fill("load");
  await page.getByPlaceholder("Password").fill("load");
  await page.getByRole("button", { name: "Login" }).click();
  await page.getByRole("button", { name: "SETTINGS" }).waitFor();
  // The catalogue arrives with the first refresh after sign-in.
  await page
    .getByLabel("Updating")
    .waitFor({ timeout: 10000 })
    .catch(() => undefined);
  await page.getByLabel("Updating").waitFor({ state: "detached" });
  await page.waitForTimeout(1000);
  figures.home = await sample();

  console.log("page: opening the Server List");
  // From the click on the server card until the first frame that follows the rows' arrival.
  figures.firstRenderMs = await page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('[data-testid="server-card"]').click();
    await new Promise((res) => {
      const check = () =>
        document.querySelector('[aria-label="Servers"] [data-server-id]')
          ? requestAnimationFrame(res)
          : requestAnimationFrame(check);
      check();
    });
    return performance.now() - t0;
  });
  // Latencies fill in with the first "ping" after opening.
  await page.waitForFunction(
    () => document.querySelector('[aria-label="Servers"] [data-level="good"]') !== null,
  );
  await page.waitForTimeout(500);
  figures.opened = await sample();

  console.log("page: scrolling to the end and back");
  // Down to the end and back up in steps of one frame each, timing every frame.
  const scroll = await page.evaluate(
    async ({ step }) => {
      const box = document.querySelector('[data-testid="page-content"]');
      const deltas = [];
      let last = performance.now();
      let bottom = null;
      const frame = () => new Promise((res) => requestAnimationFrame(res));
      const record = async () => {
        await frame();
        const now = performance.now();
        deltas.push(now - last);
        last = now;
      };
      const t0 = performance.now();
      while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
        box.scrollTop += step;
        await record();
      }
      await record();
      // The last row of the list stands inside the visible area.
      const view = box.getBoundingClientRect();
      const rows = [...document.querySelectorAll('[aria-label="Servers"] > li')];
      const position = (li, i) => Number(li.getAttribute("aria-posinset") ?? i + 1);
      const lastRow = rows.reduce(
        (a, li, i) => (position(li, i) > a.pos ? { li, pos: position(li, i) } : a),
        {
          li: null,
          pos: 0,
        },
      );
      if (lastRow.li) {
        const r = lastRow.li.getBoundingClientRect();
        bottom = {
          position: lastRow.pos,
          visible: r.top >= view.top && r.bottom <= view.bottom + 1,
          rows: rows.length,
        };
      }
      const downMs = performance.now() - t0;
      while (box.scrollTop > 0) {
        box.scrollTop -= step;
        await record();
      }
      return { deltas, bottom, downMs, totalMs: performance.now() - t0 };
    },
    { step: kScrollStep },
  );
  const sorted = [...scroll.deltas].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  figures.scroll = {
    frames: sorted.length,
    stepPx: kScrollStep,
    downMs: Math.round(scroll.downMs),
    totalMs: Math.round(scroll.totalMs),
    medianMs: round1(pct(0.5)),
    p95Ms: round1(pct(0.95)),
    maxMs: round1(sorted.at(-1)),
    droppedFrames: scroll.deltas.reduce((n, d) => n + Math.max(0, Math.round(d / kFrameMs) - 1), 0),
    bottom: scroll.bottom,
  };
  figures.scrolled = await sample();

  console.log(`page: waiting through ${pings} "ping" updates`);
  // Back in the middle, through the "ping" updates; long tasks show what each update costs.
  await page.evaluate(() => {
    const box = document.querySelector('[data-testid="page-content"]');
    box.scrollTop = box.scrollHeight / 2;
    window.__qnLongTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__qnLongTasks.push(e.duration);
    }).observe({ type: "longtask" });
  });
  await page.waitForTimeout(pingEvery);
  figures.beforePings = await sample();
  await page.waitForTimeout(pings * pingEvery);
  figures.afterPings = await sample();
  const longTasks = await page.evaluate(() => window.__qnLongTasks);
  figures.pingUpdates = {
    longTasks: longTasks.length,
    maxLongTaskMs: round1(Math.max(0, ...longTasks)),
    heapGrowthMiB: round1(figures.afterPings.heapMiB - figures.beforePings.heapMiB),
  };

  if (!scroll.bottom || scroll.bottom.position !== servers || !scroll.bottom.visible) {
    failures.push(
      `the last server was not reachable by scrolling: ${JSON.stringify(scroll.bottom)}`,
    );
  }
  for (const stage of ["opened", "scrolled", "afterPings"]) {
    if (figures[stage].rows > kMaxRows) {
      failures.push(`${figures[stage].rows} rows in the page ${stage} (at most ${kMaxRows})`);
    }
  }
  if (figures.afterPings.heapMiB - figures.beforePings.heapMiB > kMaxGrowth / 1024 / 1024) {
    failures.push(`the heap grew by ${figures.pingUpdates.heapGrowthMiB} MiB over ${pings} pings`);
  }
} catch (e) {
  failures.push(`the run stopped: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => undefined);
  stop();
}

report(figures);
if (process.env.QN_PAGE_LOAD_JSON) {
  writeFileSync(process.env.QN_PAGE_LOAD_JSON, JSON.stringify(figures, null, 2));
}
for (const f of failures) console.log(`FAIL ${f}`);
process.exit(failures.length > 0 ? 1 : 0);

function report(f) {
  const stage = (name, s) =>
    s &&
    console.log(
      `page: ${name}: heap ${s.heapMiB} MiB, ${s.elements} elements in the document ` +
        `(${s.domNodes} DOM nodes alive), ${s.rows} rows`,
    );
  console.log(`page: ${f.servers} servers, ${f.pings} pings every ${f.pingEveryMs} ms`);
  stage("home, catalogue loaded", f.home);
  if (f.firstRenderMs !== undefined) {
    console.log(`page: first render of the list ${Math.round(f.firstRenderMs)} ms after the click`);
  }
  stage("list open, latencies in", f.opened);
  if (f.scroll) {
    const s = f.scroll;
    console.log(
      `page: scrolling ${s.frames} frames of ${s.stepPx} px (down ${s.downMs} ms, down and up ` +
        `${s.totalMs} ms): frame median ${s.medianMs} ms, p95 ${s.p95Ms} ms, max ${s.maxMs} ms, ` +
        `${s.droppedFrames} dropped`,
    );
  }
  stage("after scrolling", f.scrolled);
  stage("before the pings", f.beforePings);
  stage(`after ${f.pings} pings`, f.afterPings);
  if (f.pingUpdates) {
    const p = f.pingUpdates;
    console.log(
      `page: during the pings ${p.longTasks} long tasks, longest ${p.maxLongTaskMs} ms; ` +
        `heap growth ${p.heapGrowthMiB} MiB`,
    );
  }
}

function mib(bytes) {
  return round1(bytes / 1024 / 1024);
}

function round1(x) {
  return Math.round(x * 10) / 10;
}
