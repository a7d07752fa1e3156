// Takes a screenshot of every screen of the page, built against the in-memory demo backend and
// served by `vite preview` on loopback, with Debian's Chromium. Not part of `npm test`.
// Usage: node scripts/screenshots.mjs [output folder, default screenshots/]
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumLaunch } from "./chromium.mjs";
import { startDemoPreview } from "./demo-preview.mjs";

const here = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(process.argv[2] ?? `${here}/screenshots`);
mkdirSync(out, { recursive: true });
const { base, stop } = await startDemoPreview();

let browser;
try {
  browser = await chromium.launch(chromiumLaunch);
  const page = await browser.newPage({ viewport: { width: 400, height: 635 } });
  const shot = async (name) => {
    await page.waitForTimeout(350); // let slides and toasts settle
    await page.screenshot({ path: `${out}/${name}.png` });
    console.log(`screenshots: ${name}.png`);
  };

  await page.goto(`${base}/`);
  await page.waitForURL("**/login");
  await page.getByPlaceholder("Username").waitFor();
  await shot("01-login");
  await page.getByRole("button", { name: "Login" }).click();
  await page.getByText("Username must not be empty").waitFor();
  await shot("02-login-validation");
  await page.getByPlaceholder("Username").fill("alice");
  await page.getByPlaceholder("Password").fill("wrong");
  await page.getByPlaceholder("Password").press("Enter");
  await page.getByText("Wrong username or password").waitFor();
  await shot("03-login-provider-message");

  await page.getByPlaceholder("Password").fill("secret");
  await page.getByPlaceholder("Password").press("Enter");
  await page.waitForURL(`${base}/`);
  await page.getByText("SETTINGS").waitFor();
  await shot("04-home");

  await page.getByRole("button", { name: "SETTINGS" }).click();
  await page.getByText("Strict Routing").waitFor();
  await shot("05-settings");
  await page.getByRole("switch", { name: "Smart Connect ISP Based" }).click();
  await page.getByPlaceholder("Primary DNS (Required)").fill("9.9.9.9");
  await page.getByPlaceholder("Secondary DNS").fill("");
  await page.getByRole("button", { name: "save" }).click();
  await page.getByText("DNS servers have been saved").waitFor();
  await shot("06-settings-dns-saved");
  await page.getByRole("button", { name: "Logout" }).click();
  await page.getByRole("dialog").waitFor();
  await shot("07-logout-dialog");
  await page.getByRole("button", { name: "Stay Logged-in" }).click();

  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "INFO" }).click();
  await page.getByText("Share Quillnet").waitFor();
  await shot("08-info");
  // The DNS toast is still up; the privacy page is shot without it.
  await page.getByText("DNS servers have been saved").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Privacy Policy" }).click();
  await page.getByText("No Logs Policy").waitFor();
  await shot("10-privacy");
  await page.getByTestId("page-content").evaluate((el) => el.scrollTo(0, 300));
  await shot("11-privacy-scrolled");
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "Share Quillnet" }).click();
  await page.getByText("Link copied to clipboard!").waitFor();
  await shot("09-info-toast");
  // A swipe of more than 50 px to the right dismisses the toast.
  const box = await page.getByRole("status").boundingBox();
  await page.mouse.move(box.x + 40, box.y + box.height / 2);
  await page.mouse.down();
  for (let dx = 10; dx <= 80; dx += 10) await page.mouse.move(box.x + 40 + dx, box.y + 30);
  await page.mouse.up();
  await page.getByText("Link copied to clipboard!").waitFor({ state: "detached", timeout: 2000 });
  await page.getByRole("button", { name: "License & Agreements" }).click();
  await page.getByText("Grant of License").waitFor();
  await shot("12-license");

  await page.getByText("Grant of License").click({ button: "right" });
  await page.getByRole("menuitem", { name: "Quillnet" }).waitFor();
  await shot("13-context-menu");
  await page.keyboard.press("Escape");

  // Home, Server List and the connection states against the demo tunnel.
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: "Share Quillnet" }).waitFor();
  await page.waitForTimeout(300);
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByText("Click Here").waitFor();
  await shot("14-home-disconnected");
  await page.getByRole("button", { name: "Update Servers" }).click();
  await shot("15-home-updating");
  await page
    .getByRole("button", { name: "Update Servers" })
    .and(page.locator(":enabled"))
    .waitFor();
  await page.getByTestId("server-card").click();
  await page.getByRole("heading", { name: "Server List" }).waitFor();
  await page.getByRole("button", { name: /Frankfurt/ }).waitFor();
  await shot("16-servers-waiting");
  await page.locator('[data-level="good"]').first().waitFor();
  await shot("17-servers-latencies");
  await page.getByRole("button", { name: "Metro DSL", exact: true }).click();
  await page.locator('[data-level="fair"]').first().waitFor();
  await shot("18-servers-filtered");
  await page.getByRole("button", { name: "All", exact: true }).click();
  await page.getByRole("button", { name: /Frankfurt/ }).click();
  await page.waitForURL(`${base}/`);
  await page.getByTestId("state-label").getByText("Connecting", { exact: true }).waitFor();
  await shot("19-home-connecting");
  await page.getByTestId("elapsed-time").waitFor();
  await page.getByTestId("download-rate").waitFor();
  await page.waitForTimeout(1200);
  await shot("20-home-connected");
  await page.getByRole("button", { name: "Smart", exact: true }).click();
  await page.getByText("Reconnecting").waitFor();
  await shot("21-home-reconnecting-smart");
  await page.getByTestId("state-label").getByText("Connecting", { exact: true }).waitFor();
  await shot("22-home-smart-waiting-for-server");
  await page.getByTestId("elapsed-time").waitFor({ timeout: 10000 });
  await shot("23-home-smart-connected");
  // The disc's centre lies below the window; its visible top takes the click.
  await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
  await page.getByText("Click Here").waitFor();
  await shot("24-home-smart-disconnected");
  await page.getByRole("button", { name: "Special", exact: true }).click();
  await shot("25-home-special");

  // The speed test through its phases.
  await page.getByRole("button", { name: "SPEED TEST" }).click();
  await page.getByRole("heading", { name: "Speed Test" }).waitFor();
  await shot("26-speedtest-idle");
  await page.getByRole("button", { name: "Start" }).click();
  await page.getByTestId("info-location").waitFor();
  await page.waitForTimeout(2600);
  await shot("27-speedtest-downloading");
  await page.locator('[data-testid="needle"].text-accent').waitFor({ timeout: 10000 });
  await page.waitForTimeout(900);
  await shot("28-speedtest-uploading");
  await page.getByRole("button", { name: "Start" }).waitFor({ timeout: 10000 });
  await shot("29-speedtest-done");
  await page.getByRole("button", { name: "Start" }).click();
  await page.getByTestId("info-location").waitFor();
  await page.waitForTimeout(2200);
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByRole("button", { name: "Start" }).waitFor();
  await page.waitForTimeout(600);
  await shot("30-speedtest-stopped");
} finally {
  await browser?.close();
  stop();
}
