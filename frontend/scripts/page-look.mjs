// Checks of the page as Chromium draws it, against the in-memory demo backend: every text on the
// connect disc has a contrast of at least 4.5:1 in every state, the keyboard reaches the disc
// with a visible focus ring and without scrolling Home, and a toast leaves the title bar usable.
// Exits 1 when a check fails, 77 when Chromium is missing.
// Usage: node scripts/page-look.mjs [--no-build] [screenshots folder]
/* global document, window, Image */
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import { chromiumLaunch, chromiumPath } from "./chromium.mjs";
import { startDemoPreview } from "./demo-preview.mjs";

export const kMinContrast = 4.5;

const args = process.argv.slice(2);
const build = !args.includes("--no-build");
const outArg = args.find((a) => !a.startsWith("--"));
const out = outArg ? resolve(outArg) : null;

// WCAG relative luminance and contrast ratio of two sRGB colours (0-255 channels).
export function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The contrast of a text against what lies behind it, from two images of the same box: with the
// text drawn and with it hidden. The pixels that the text changes most are its core (edges are
// blended with the background); each is compared with the same pixel without the text.
export function textContrast(withText, without) {
  const diffs = [];
  for (let i = 0; i < withText.length; i += 4) {
    const a = [withText[i], withText[i + 1], withText[i + 2]];
    const b = [without[i], without[i + 1], without[i + 2]];
    const d = Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);
    if (d > 0) diffs.push({ d, a, b });
  }
  if (diffs.length === 0) return null;
  const max = Math.max(...diffs.map((x) => x.d));
  const core = diffs.filter((x) => x.d >= 0.9 * max).map((x) => contrast(x.a, x.b));
  core.sort((x, y) => x - y);
  return core[Math.floor(core.length / 2)];
}

async function run() {
  const { base, stop } = await startDemoPreview({ build });
  const failures = [];
  const check = (ok, what) => {
    console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
    if (!ok) failures.push(what);
  };
  let browser;
  try {
    browser = await chromium.launch(chromiumLaunch);
    const page = await browser.newPage({ viewport: { width: 400, height: 635 } });
    page.setDefaultTimeout(10000);
    await signIn(page, base);
    await keyboard(page, check);
    await discContrast(page, check);
    await toastClearOfTitleBar(page, base, check);
  } finally {
    await browser?.close();
    stop();
  }
  console.log(failures.length === 0 ? "page look: all checks passed" : "page look: FAILED");
  return failures.length === 0 ? 0 : 1;
}

async function signIn(page, base) {
  await page.goto(`${base}/`);
  await page.getByPlaceholder("Username").fill("alice");
  await page.getByPlaceholder("Password").fill("secret");
  await page.getByPlaceholder("Password").press("Enter");
  await page.waitForURL(`${base}/`);
  await page.getByText("Click Here").waitFor();
  // The catalogue refresh has ended.
  await page
    .getByRole("button", { name: "Update Servers" })
    .and(page.locator(":enabled"))
    .waitFor();
  await page.waitForTimeout(400);
}

// The scroll offsets of the focused element's ancestors: focusing must not move any of them.
const scrolledAncestors = (page) =>
  page.evaluate(() => {
    const moved = [];
    for (let el = document.activeElement; el; el = el.parentElement) {
      if (el.scrollTop !== 0 || el.scrollLeft !== 0) {
        moved.push(`${el.tagName}.${el.className} ${el.scrollTop}`);
      }
    }
    return moved;
  });

async function keyboard(page, check) {
  const disc = page.getByTestId("connect-disc");
  const area = { x: 0, y: 300, width: 400, height: 60 };
  const unfocused = await page.screenshot({ clip: area });
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => document.activeElement?.dataset.testid ?? "");
  check(focused === "connect-disc", `the first Tab on Home reaches the disc (got "${focused}")`);
  const moved = await scrolledAncestors(page);
  check(moved.length === 0, `focusing the disc scrolls nothing (${moved.join("; ") || "none"})`);
  const picker = await page.getByRole("button", { name: "Manual" }).boundingBox();
  check(picker !== null && picker.y >= 56, "the mode picker stays in view under the title bar");
  const name = await disc.getAttribute("aria-label");
  check(name === "Connect", `the idle disc is announced as "Connect" (got "${name}")`);
  const ring = await page.screenshot({ clip: area });
  check(!ring.equals(unfocused), "the focused disc shows a focus ring");
  if (out) writeFileSync(`${out}/look-disc-focused.png`, await page.screenshot());
  await page.evaluate(() => document.activeElement?.blur());
}

// The texts over the disc in one state, each measured against the disc behind it.
async function measureTexts(page, state, check) {
  await page.mouse.move(0, 0); // no hover on the disc
  await page.waitForTimeout(450); // colour transitions of 0.3 s have ended
  const targets = await page.evaluate(() => {
    const found = [];
    const add = (el, what) => {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) {
        found.push({ what, box: { x: r.x, y: r.y, width: r.width, height: r.height } });
        el.dataset.lookTarget = String(found.length - 1);
      }
    };
    const label = document.querySelector('[data-testid="state-label"]');
    if (label?.textContent) add(label, `label "${label.textContent}"`);
    const elapsed = document.querySelector('[data-testid="elapsed-time"]');
    if (elapsed) add(elapsed, `timer "${elapsed.textContent}"`);
    const power = document.querySelector('[aria-label="Power"]');
    if (power) add(power, "power icon");
    for (const id of ["upload-rate", "download-rate"]) {
      const el = document.querySelector(`[data-testid="${id}"]`);
      if (el) add(el, `${id} "${el.textContent}"`);
    }
    return found;
  });
  const stateNow = () => page.getByTestId("connect-disc").getAttribute("data-state");
  for (const [i, { what, box }] of targets.entries()) {
    const clip = {
      x: Math.max(0, Math.floor(box.x) - 2),
      y: Math.floor(box.y) - 2,
      width: Math.ceil(box.width) + 4,
      height: Math.ceil(box.height) + 4,
    };
    const before = await stateNow();
    const withText = await page.screenshot({ clip });
    await page.evaluate((n) => {
      document.querySelector(`[data-look-target="${n}"]`).style.visibility = "hidden";
    }, i);
    const without = await page.screenshot({ clip });
    await page.evaluate((n) => {
      document.querySelector(`[data-look-target="${n}"]`).style.visibility = "";
    }, i);
    const after = await stateNow();
    if (before !== after) {
      check(false, `${state}: the state changed while measuring ${what}`);
      continue;
    }
    const ratio = await page.evaluate(pixelsContrast, [
      withText.toString("base64"),
      without.toString("base64"),
      textContrast.toString(),
      contrast.toString(),
      luminance.toString(),
    ]);
    check(
      ratio !== null && ratio >= kMinContrast,
      `${state}: ${what} at ${ratio === null ? "no visible text" : `${ratio.toFixed(2)}:1`}`,
    );
  }
  if (out) writeFileSync(`${out}/look-${state.replace(/\W+/g, "-")}.png`, await page.screenshot());
}

// Runs in the page: decodes the two screenshots and measures them with the functions above.
async function pixelsContrast([a, b, textContrastSrc, contrastSrc, luminanceSrc]) {
  const pixels = async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return ctx.getImageData(0, 0, img.width, img.height).data;
  };
  const luminance = new Function(`return (${luminanceSrc})`)();
  const contrast = new Function("luminance", `return (${contrastSrc})`)(luminance);
  const textContrast = new Function("contrast", `return (${textContrastSrc})`)(contrast);
  return textContrast(await pixels(a), await pixels(b));
}

async function discContrast(page, check) {
  const disc = page.getByTestId("connect-disc");
  const label = page.getByTestId("state-label");
  const waitState = (s) =>
    page.locator(`[data-testid="connect-disc"][data-state="${s}"]`).waitFor();

  await measureTexts(page, "disconnected", check);

  // Manual with a server: Connecting (warning disc), then Connected (success disc).
  await page.getByTestId("server-card").click();
  await page.getByRole("button", { name: /Frankfurt/ }).click();
  await waitState("connecting");
  await measureTexts(page, "connecting", check);
  await waitState("connected");
  await page.getByTestId("elapsed-time").waitFor();
  await page.getByTestId("download-rate").waitFor();
  await measureTexts(page, "connected", check);

  // Smart: Reconnecting (warning disc, secondary ring), then Connected while the backend has not
  // named its server (accent disc), then Connected with the server (success disc).
  await page.getByRole("button", { name: "Smart", exact: true }).click();
  await waitState("reconnecting");
  await measureTexts(page, "reconnecting", check);
  await waitState("connected");
  await measureTexts(page, "connected in Smart, waiting for the server", check);
  await page.getByTestId("elapsed-time").waitFor();
  await measureTexts(page, "connected in Smart", check);

  await disc.click({ position: { x: 300, y: 80 } });
  await label.getByText("Click Here").waitFor();
  // Smart from Disconnected: Connecting on the accent disc.
  await disc.click({ position: { x: 300, y: 80 } });
  await waitState("connecting");
  await measureTexts(page, "connecting in Smart", check);
  await waitState("connected");
  await page.getByTestId("elapsed-time").waitFor();
  await disc.click({ position: { x: 300, y: 80 } });
  await label.getByText("Click Here").waitFor();

  // Disconnecting shows for as long as a Stop takes, and after a connection that could not be
  // made for as long as the probe start takes (0.6 s in the demo, stretched here to measure it).
  // A mode the backend does not know makes every attempt fail.
  await page.evaluate(() => localStorage.setItem("QN.VPNMode", "7"));
  await page.reload();
  await label.getByText("Click Here").waitFor();
  await page.evaluate(() => {
    const original = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => original(fn, ms === 600 ? 3000 : ms, ...rest);
  });
  await disc.click({ position: { x: 300, y: 80 } });
  await page
    .locator('[data-testid="connect-disc"][data-state="disconnecting"]')
    .waitFor({ timeout: 40000 });
  await measureTexts(page, "disconnecting", check);
  await label.getByText("Click Here").waitFor();
  await page.evaluate(() => localStorage.setItem("QN.VPNMode", "0"));
  await page.reload();
  await label.getByText("Click Here").waitFor();
}

async function toastClearOfTitleBar(page, base, check) {
  await page.getByRole("button", { name: "INFO" }).click();
  await page.getByRole("button", { name: "Share Quillnet" }).click();
  const toast = page.getByRole("status");
  await toast.waitFor();
  await page.waitForTimeout(400);
  // The pointer rests on the toast, which keeps it on screen.
  const box = await toast.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  check(box.y >= 56, `the toast starts under the title bar (at ${Math.round(box.y)} px)`);
  const onArrow = await page.evaluate(
    () => document.elementFromPoint(28, 28)?.closest("button")?.getAttribute("aria-label") ?? "",
  );
  check(onArrow === "Back", `the back arrow takes the pointer while a toast shows (${onArrow})`);
  if (out) writeFileSync(`${out}/look-toast.png`, await page.screenshot());
  await page.mouse.click(28, 28);
  await page.waitForURL(`${base}/`, { timeout: 3000 }).then(
    () => check(true, "the back arrow works while the toast shows"),
    () => check(false, "the back arrow works while the toast shows"),
  );
}

if (process.argv[1] && resolve(process.argv[1]) === resolve(new URL(import.meta.url).pathname)) {
  if (!existsSync(chromiumPath)) {
    console.log(`page look: skipped, no Chromium at ${chromiumPath}`);
    process.exit(77);
  }
  if (out) mkdirSync(out, { recursive: true });
  process.exitCode = await run();
}
