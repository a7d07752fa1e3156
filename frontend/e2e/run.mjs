// End-to-end run of the page against the development binary and the local world, driven with
// Debian's Chromium. Usage: node e2e/run.mjs [quillnet binary] [artifacts folder]; the binary
// defaults to the asan, then the dev build. Exit 77 means skipped (no Chromium or no binary). Screenshots of every screen go to the
// artifacts folder (default build/artifacts/e2e), with the world's and the app's logs.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromiumLaunch } from "../scripts/chromium.mjs";
import { inOwnNetwork, missingForWorld, repo, World } from "./world.mjs";
import { steps } from "./steps.mjs";

const kSkip = 77;
const binary = process.argv[2]
  ? resolve(process.argv[2])
  : (["asan", "dev"].map((b) => `${repo}/build/${b}/app/quillnet`).find(existsSync) ?? "");
const artifacts = resolve(process.argv[3] ?? `${repo}/build/artifacts/e2e`);

const missing = missingForWorld(binary);
if (missing) skip(missing);

// As root the whole run moves into a network namespace of its own: choosing a server starts a
// real tunnel, which must not capture the host's traffic.
inOwnNetwork("connecting will fail");

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core is not installed (npm ci in frontend/)");
}

mkdirSync(artifacts, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), "qn-e2e-"));
const world = new World(dir);
let browser;
let failed = false;
const started = Date.now();
try {
  await world.start(binary);
  browser = await chromium.launch(chromiumLaunch);
  const context = await browser.newContext({ viewport: { width: 400, height: 635 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const t = {
    page,
    world,
    namespaced: process.env.QN_E2E_NETNS === "1",
    shot: async (name) => {
      await page.waitForTimeout(350); // let slides and toasts settle
      await page.screenshot({ path: `${artifacts}/${name}.png` });
    },
  };
  for (const [name, step] of steps) {
    const t0 = Date.now();
    try {
      await step(t);
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed = true;
      console.log(`FAIL ${name}: ${e.stack ?? e}`);
      await page
        .screenshot({ path: `${artifacts}/FAILED-${name.replace(/\W+/g, "-")}.png` })
        .catch(() => undefined);
      break; // later steps build on this one
    }
  }
} catch (e) {
  failed = true;
  console.log(`FAIL setting up the world: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => undefined);
  const status = await world.stop();
  if (status !== 0) {
    failed = true;
    console.log(`FAIL the app ended with status ${status} (see app.log)`);
  }
  spawnSync("sh", ["-c", `cp "${dir}"/*.log "${artifacts}/" 2>/dev/null`]);
  rmSync(dir, { recursive: true, force: true });
}
console.log(
  `${failed ? "FAILED" : "passed"} in ${Math.round((Date.now() - started) / 1000)} s; ` +
    `screenshots and logs in ${artifacts}`,
);
process.exit(failed ? 1 : 0);

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(kSkip);
}
