// What the page load runs measure, shared by the demo form (page-load.mjs) and the form against
// the real app (page-load-real.mjs): samples of the JS heap and DOM size, the first render of the
// Server List, frame times while scrolling it to the end and back, long tasks while "ping"
// updates arrive, the checks that fail a run and the printed report.
// Functions handed to page.evaluate run in the page.
/* global document, window, requestAnimationFrame */

// Rows a windowed list may hold at once in a 635 px high window (visible rows and overscan, the
// focused row); the unwindowed list holds one per server.
export const kMaxRows = 60;
// Heap growth allowed across the ping updates, after a collection: more is a leak.
export const kMaxGrowthMiB = 2;
const kScrollStep = 400; // px per animation frame
const kFrameMs = 1000 / 60;

export const viewport = { width: 400, height: 635 };

// Returns a function that forces a collection and samples the heap, the document's size and the
// rows of the list; `extra` adds figures of its own (the app's memory, for example).
export async function sampler(page, extra = async () => ({})) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  return async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const [rows, elements] = await page.evaluate(() => [
      document.querySelectorAll('[aria-label="Servers"] [data-server-id]').length,
      document.querySelectorAll("*").length,
    ]);
    // Nodes counts every DOM node alive in the renderer, also detached ones not yet collected.
    return { heapMiB: mib(usedSize), elements, domNodes: m.Nodes, rows, ...(await extra()) };
  };
}

export async function signIn(page, user, password) {
  await page.getByPlaceholder("Username").fill(user);
  await page.getByPlaceholder("Password").fill(password);
  await page.getByRole("button", { name: "Login" }).click();
  await page.getByRole("button", { name: "SETTINGS" }).waitFor();
}

// The catalogue arrives with the first refresh after sign-in; waits until it has.
export async function catalogueLoaded(page, timeout) {
  await page
    .getByLabel("Updating")
    .waitFor({ timeout: 10000 })
    .catch(() => undefined);
  await page.getByLabel("Updating").waitFor({ state: "detached", timeout });
}

// Opens the Server List from Home: the time from the click on the server card until the first
// frame that follows the rows' arrival.
export function openServerList(page) {
  return page.evaluate(async () => {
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
}

// Waits until the top of the list shows a measured latency.
export async function latenciesIn(page, timeout) {
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[aria-label="Servers"] :is([data-level="good"], [data-level="fair"], [data-level="poor"])',
      ) !== null,
    undefined,
    { timeout },
  );
}

// Scrolls the list's frame down to the end and back up in steps of one frame each, timing every
// frame; returns the frame figures and where the last row of the list stood at the end.
export async function scrollToEndAndBack(page) {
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
        { li: null, pos: 0 },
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
  return {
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
}

// Back in the middle of the list, recording long tasks from here on (`longTasks` reads them).
export async function watchFromMiddle(page) {
  await page.evaluate(() => {
    const box = document.querySelector('[data-testid="page-content"]');
    box.scrollTop = box.scrollHeight / 2;
    window.__qnLongTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__qnLongTasks.push(e.duration);
    }).observe({ type: "longtask" });
  });
}

export async function longTasks(page, figures) {
  const tasks = await page.evaluate(() => window.__qnLongTasks);
  return {
    longTasks: tasks.length,
    maxLongTaskMs: round1(Math.max(0, ...tasks)),
    heapGrowthMiB: round1(figures.afterPings.heapMiB - figures.beforePings.heapMiB),
  };
}

// What fails a run: the last server out of reach, more rows than a windowed list holds, the heap
// growing across the updates.
export function failuresOf(figures) {
  const failures = [];
  const bottom = figures.scroll?.bottom;
  if (!bottom || bottom.position !== figures.servers || !bottom.visible) {
    failures.push(`the last server was not reachable by scrolling: ${JSON.stringify(bottom)}`);
  }
  for (const stage of ["opened", "scrolled", "afterPings"]) {
    if (figures[stage]?.rows > kMaxRows) {
      failures.push(`${figures[stage].rows} rows in the page ${stage} (at most ${kMaxRows})`);
    }
  }
  if (figures.pingUpdates?.heapGrowthMiB > kMaxGrowthMiB) {
    failures.push(
      `the heap grew by ${figures.pingUpdates.heapGrowthMiB} MiB over ${figures.pings} pings`,
    );
  }
  return failures;
}

export function report(f) {
  const stage = (name, s) =>
    s &&
    console.log(
      `page: ${name}: heap ${s.heapMiB} MiB, ${s.elements} elements in the document ` +
        `(${s.domNodes} DOM nodes alive), ${s.rows} rows` +
        (s.appRssMiB !== undefined ? `; app resident ${s.appRssMiB} MiB` : ""),
    );
  console.log(
    `page: ${f.servers} servers, ${f.pings} pings` +
      (f.pingEveryMs ? ` every ${f.pingEveryMs} ms` : " from the engine"),
  );
  if (f.signIn) {
    const s = f.signIn;
    console.log(
      `page: sign-in to catalogue loaded ${s.catalogueLoadedMs} ms; refresh (Update) ` +
        `${s.updateMs} ms; GetServers ${s.getServers.map((g) => `${g.ms} ms (${g.kB} kB)`).join(", ")}`,
    );
  }
  stage("home, catalogue loaded", f.home);
  if (f.firstRenderMs !== undefined) {
    console.log(`page: first render of the list ${Math.round(f.firstRenderMs)} ms after the click`);
  }
  if (f.firstLatencyMs !== undefined) {
    console.log(`page: first measured latency on screen ${f.firstLatencyMs} ms after the click`);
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
  if (f.events) {
    const e = f.events;
    console.log(
      `page: events over the run: ${e.ping.count} "ping" (${e.ping.kB} kB in all, largest ` +
        `${e.ping.largestEntries} entries / ${e.ping.largestKB} kB, most measured ` +
        `${e.ping.mostMeasured}), ${e.stats.count} "stats", ${e.other} others`,
    );
    console.log(
      `page: after the sign-in, the first "ping" with every server came at ` +
        `${e.ping.firstCompleteMs} ms, the most servers measured at ${e.ping.mostMeasuredMs} ms; ` +
        `median gap between "ping" events ${e.ping.medianGapMs} ms`,
    );
  }
}

export function mib(bytes) {
  return round1(bytes / 1024 / 1024);
}

export function round1(x) {
  return Math.round(x * 10) / 10;
}
