// Load run of the page with a large catalogue: the demo build with N generated servers, opened in
// Debian's Chromium. Signs in, opens the Server List, scrolls it top to bottom and back in steps,
// then waits through a number of "ping" updates. Prints time to first render, frame times while
// scrolling, JS heap and DOM size at each stage; fails when the list does not reach its last
// server, holds more rows than a windowed list should, or the heap grows across the updates.
// Usage: node scripts/page-load.mjs [servers=10000] [pings=10] [ping every ms=2000]
// QN_PAGE_LOAD_NO_BUILD=1 reuses dist-fake; QN_PAGE_LOAD_JSON=file writes the figures as JSON.
// page-load-real.mjs is the same run against the real app.
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { chromiumLaunch } from "./chromium.mjs";
import { startDemoPreview } from "./demo-preview.mjs";
import * as measure from "./page-measure.mjs";

const servers = Number(process.argv[2] ?? 10000);
const pings = Number(process.argv[3] ?? 10);
const pingEvery = Number(process.argv[4] ?? 2000);

const { base, stop } = await startDemoPreview({
  build: process.env.QN_PAGE_LOAD_NO_BUILD !== "1",
});

const figures = { servers, pings, pingEveryMs: pingEvery };
const failures = [];
let browser;
try {
  browser = await chromium.launch(chromiumLaunch);
  const page = await browser.newPage({ viewport: measure.viewport });
  page.setDefaultTimeout(120000);
  const sample = await measure.sampler(page);

  console.log(`page: signing in to the demo build with ${servers} servers`);
  await page.goto(`${base}/?servers=${servers}&pingEvery=${pingEvery}`);
  await measure.signIn(page, "load", "load");
  await measure.catalogueLoaded(page);
  await page.waitForTimeout(1000);
  figures.home = await sample();

  console.log("page: opening the Server List");
  figures.firstRenderMs = await measure.openServerList(page);
  // Latencies fill in with the first "ping" after opening.
  await measure.latenciesIn(page);
  await page.waitForTimeout(500);
  figures.opened = await sample();

  console.log("page: scrolling to the end and back");
  figures.scroll = await measure.scrollToEndAndBack(page);
  figures.scrolled = await sample();

  console.log(`page: waiting through ${pings} "ping" updates`);
  await measure.watchFromMiddle(page);
  await page.waitForTimeout(pingEvery);
  figures.beforePings = await sample();
  await page.waitForTimeout(pings * pingEvery);
  figures.afterPings = await sample();
  figures.pingUpdates = await measure.longTasks(page, figures);
  failures.push(...measure.failuresOf(figures));
} catch (e) {
  failures.push(`the run stopped: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => undefined);
  stop();
}

measure.report(figures);
if (process.env.QN_PAGE_LOAD_JSON) {
  writeFileSync(process.env.QN_PAGE_LOAD_JSON, JSON.stringify(figures, null, 2));
}
for (const f of failures) console.log(`FAIL ${f}`);
process.exit(failures.length > 0 ? 1 : 0);
