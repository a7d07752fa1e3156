// The end-to-end flows, in order; each step starts where the one before it left the page.
// Functions handed to page.evaluate run in the page.
/* global document */
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { get } from "node:http";
import { sh } from "./world.mjs";

const sent = []; // every call the page sent over the development transport

async function storage(page, key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

async function signIn(page, user, password) {
  await page.getByPlaceholder("Username").fill(user);
  await page.getByPlaceholder("Password").fill(password);
  await page.getByRole("button", { name: "Login" }).click();
}

function errorUnder(page, placeholder) {
  return page.getByPlaceholder(placeholder).locator("xpath=following-sibling::*[1]");
}

async function serverIds(page) {
  return page
    .getByRole("list", { name: "Servers" })
    .locator("[data-server-id]")
    .evaluateAll((els) => els.map((e) => e.getAttribute("data-server-id")));
}

async function levels(page) {
  return page
    .getByRole("list", { name: "Servers" })
    .locator("[data-server-id]")
    .evaluateAll((els) =>
      Object.fromEntries(
        els.map((e) => [
          e.getAttribute("data-server-id"),
          e.querySelector("[data-level]").getAttribute("data-level"),
        ]),
      ),
    );
}

// Polls a condition of the test's own state (not the page's) until it holds.
async function until(what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await what();
    if (value || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function goHome(page) {
  while (!(await page.getByRole("button", { name: "SETTINGS" }).isVisible())) {
    await page.getByRole("button", { name: "Back" }).click();
    await page.waitForTimeout(400);
  }
}

// Chooses a server in the open list. The rows reorder as latencies come in, so the click goes to
// the row itself rather than to where it stood a moment ago.
async function chooseServer(page, id) {
  await page.locator(`[data-server-id="${id}"]`).dispatchEvent("click");
  await page.waitForURL((u) => u.pathname === "/");
}

// While connected: a download from the remote namespace (reached only through the default route,
// so through the tunnel) moves the page's download rate, and the proxy's log shows the flow.
async function downloadThroughTunnel({ page, world, shot }) {
  await world.startRemote();
  const received = { bytes: 0 };
  const req = get(world.remoteUrl, (res) => res.on("data", (d) => (received.bytes += d.length)));
  req.on("error", () => undefined);
  try {
    await page.waitForFunction(
      () => {
        const text = document.querySelector('[data-testid="download-rate"]')?.textContent ?? "";
        return /^[\d.]+ (KB|MB)\/s$/.test(text) && Number.parseFloat(text) >= 100;
      },
      undefined,
      { timeout: 15000 },
    );
    await shot("09b-home-connected-downloading");
  } finally {
    req.destroy();
  }
  assert.ok(received.bytes > 0, "the download received data");
  const log = readFileSync(`${world.dir}/ss-server.log`, "utf8");
  assert.match(log, /198\.19\.1\.10:8080/, "the proxy connected to the remote web server");
}

// Closes the toast that a failed connection shows (it lies over the mode picker, and a pointer
// resting on it keeps it there), after checking that it gives the reason.
async function closeConnectFailure(page) {
  const toast = page.getByRole("status").filter({ hasText: /^Could not connect: \S/ });
  await toast.waitFor();
  await toast.getByRole("button", { name: "Close" }).click();
  await toast.waitFor({ state: "detached" });
}

// Waits until a connect sequence has settled: "Connected" or "Click Here" again.
async function settled(page, timeout) {
  const label = page.getByTestId("state-label");
  await label.getByText(/^(Connected|Click Here)$/).waitFor({ timeout });
  return (await label.innerText()).trim();
}

export const steps = [
  [
    "signed out, the address lands on the sign-in screen and drops its token",
    async ({ page, world, shot }) => {
      page.on("websocket", (ws) =>
        ws.on("framesent", ({ payload }) => {
          try {
            sent.push(JSON.parse(String(payload)));
          } catch {
            // not a call
          }
        }),
      );
      await page.goto(world.url);
      await page.waitForURL(/\/login$/);
      assert.doesNotMatch(page.url(), /token=/);
      await page.getByPlaceholder("Username").waitFor();
      await shot("01-login");
    },
  ],
  [
    "blank fields show the validation texts",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "Login" }).click();
      await errorUnder(page, "Username").getByText("Username must not be empty").waitFor();
      await errorUnder(page, "Password").getByText("Password must not be empty").waitFor();
      assert.equal(sent.filter((c) => c.method === "Login").length, 0, "no Login was sent");
      await shot("02-login-validation");
    },
  ],
  [
    "a wrong password shows the provider's message under the password box",
    async ({ page, shot }) => {
      await signIn(page, "demo", "not-the-password");
      await errorUnder(page, "Password").getByText("wrong username or password").waitFor();
      assert.match(page.url(), /\/login$/);
      await shot("03-login-wrong-password");
    },
  ],
  [
    "with the provider down the sign-in says connection error",
    async ({ page, world, shot }) => {
      await world.stopProvider();
      try {
        await signIn(page, "demo", "demo-password");
        await errorUnder(page, "Password").getByText("connection error", { exact: true }).waitFor();
        await shot("04-login-connection-error");
      } finally {
        await world.startProvider();
      }
    },
  ],
  [
    "signing in lands on Home with the user name and the remaining time",
    async ({ page, world, shot }) => {
      // The catalogue refresh that follows is slow: the next step reloads while it runs. The
      // reloaded page reads the stored catalogue and stops the engine before it asks for its own
      // refresh, which on a loaded machine took over 2 s: the delay leaves room for that.
      world.setFault({ mode: "slow", delay: 5, path: "/getServers/" });
      // The world's account ends 2 days, 3 hours and a half after the world started.
      await signIn(page, "demo", "demo-password");
      await page.waitForURL((u) => u.pathname === "/");
      await page.getByTestId("account-username").getByText("demo", { exact: true }).waitFor();
      await page.getByTestId("account-remaining").getByText("2 days 3 hours").waitFor();
      assert.equal(await storage(page, "QN.Username"), "demo");
      assert.equal(await storage(page, "QN.Token"), null, "no token in web storage");
      await page.getByText("Click Here").waitFor();
      await shot("05-home");
    },
  ],
  [
    "a reload keeps the session, also while the first catalogue refresh runs",
    async ({ page, world }) => {
      await page.getByLabel("Updating").waitFor();
      await page.reload();
      world.setFault(null);
      await page.getByTestId("account-username").getByText("demo", { exact: true }).waitFor();
      assert.equal(new URL(page.url()).pathname, "/");
      // The reloaded page's refresh meets the running one ("busy") and asks again.
      await page
        .getByRole("button", { name: "Update Servers" })
        .and(page.locator(":enabled"))
        .waitFor();
      assert.ok(
        sent.filter((c) => c.object === "Data" && c.method === "Update").length >= 3,
        "the reloaded page asked for the refresh again",
      );
    },
  ],
  [
    "the server list shows the catalogue with measured latencies, the closed port last",
    async ({ page, shot }) => {
      await page.getByTestId("server-card").click();
      await page.getByRole("heading", { name: "Server List" }).waitFor();
      await page.getByRole("button", { name: /Local Shadowsocks/ }).waitFor();
      // Every server measured: the two proxies answer, the closed port does not. A report may
      // come in before the first probe of a server ends, so wait for the settled picture.
      const alive = (level) => ["good", "fair", "poor"].includes(level);
      let measured;
      for (let i = 0; i < 60; i++) {
        measured = await levels(page);
        if (alive(measured["local-ss"]) && alive(measured["local-socks"])) break;
        await page.waitForTimeout(500);
      }
      assert.ok(alive(measured["local-ss"]), `local-ss: ${measured["local-ss"]}`);
      assert.ok(alive(measured["local-socks"]), `local-socks: ${measured["local-socks"]}`);
      assert.equal(measured["local-dead"], "dead");
      const ids = await serverIds(page);
      assert.equal(ids.length, 3);
      assert.equal(ids.at(-1), "local-dead");
      // The list draws only the rows in view and places them by arithmetic: the rows must stand
      // where that puts them, 3.5rem high and 0.5rem apart in a list just as tall as they are.
      const geometry = await page.getByRole("list", { name: "Servers" }).evaluate((ul) => {
        const top = ul.getBoundingClientRect().top;
        return {
          list: ul.getBoundingClientRect().height,
          rows: [...ul.querySelectorAll("[data-server-id]")].map((b) => {
            const box = b.getBoundingClientRect();
            return [box.top - top, box.height];
          }),
        };
      });
      assert.deepEqual(geometry, {
        list: 184,
        rows: [
          [0, 56],
          [64, 56],
          [128, 56],
        ],
      });
      assert.ok(sent.some((c) => c.object === "VPNService" && c.method === "ReadPing"));
      await shot("06-servers-latencies");
    },
  ],
  [
    "the operator filter narrows the list and is remembered",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "Alpha Mobile", exact: true }).click();
      await page.waitForFunction(
        () => document.querySelectorAll('[aria-label="Servers"] [data-server-id]').length === 2,
      );
      assert.deepEqual((await serverIds(page)).sort(), ["local-dead", "local-ss"]);
      assert.equal(await storage(page, "QN.SelectedOperator"), "op-alpha");
      await shot("07-servers-filtered");
      await page.getByRole("button", { name: "All", exact: true }).click();
      await page.waitForFunction(
        () => document.querySelectorAll('[aria-label="Servers"] [data-server-id]').length === 3,
      );
    },
  ],
  [
    "Settings: Shuffle follows ISP-based, DNS saves a one-entry list and resets",
    async ({ page, shot }) => {
      await goHome(page);
      await page.getByRole("button", { name: "SETTINGS" }).click();
      await page.getByText("Strict Routing").waitFor();
      const isp = page.getByRole("switch", { name: "Smart Connect ISP Based" });
      const shuffle = page.getByRole("switch", { name: "Shuffle" });
      // ISP-based starts on; turned off, it takes Shuffle out of reach.
      assert.equal(await isp.getAttribute("aria-checked"), "true");
      assert.equal(await shuffle.isEnabled(), true);
      await isp.click();
      assert.equal(await storage(page, "QN.ISPBased"), "false");
      assert.equal(
        await shuffle.isDisabled(),
        true,
        "Shuffle is off limits while ISP-based is off",
      );
      await shuffle.click({ force: true });
      assert.equal(await shuffle.getAttribute("aria-checked"), "false");
      assert.equal(await storage(page, "QN.Shuffle"), "false");
      await shot("13-settings-isp-off");
      await isp.click();
      assert.equal(await shuffle.isEnabled(), true);
      await shuffle.click();
      assert.equal(await shuffle.getAttribute("aria-checked"), "true");
      assert.equal(await storage(page, "QN.Shuffle"), "true");

      const reset = page.getByRole("button", { name: "reset" });
      const save = page.getByRole("button", { name: "save" });
      assert.equal(await reset.isDisabled(), true, "reset only while changed");
      await page.getByLabel("Primary DNS").fill("127.0.0");
      assert.equal(await save.isDisabled(), true, "save only while valid");
      await page.getByLabel("Primary DNS").fill("127.0.0.1");
      await page.getByLabel("Secondary DNS").fill("");
      await save.click();
      await page.getByText("DNS servers have been saved").waitFor();
      assert.equal(await storage(page, "QN.DNS"), "127.0.0.1");
      await shot("14-settings-dns-saved");
      await reset.click();
      assert.equal(await page.getByLabel("Primary DNS").inputValue(), "1.1.1.1");
      assert.equal(await page.getByLabel("Secondary DNS").inputValue(), "8.8.8.8");
      assert.equal(await storage(page, "QN.DNS"), "1.1.1.1,8.8.8.8");
      assert.equal(await reset.isDisabled(), true);
      // The world has no resolver but loopback: a connection's DNS stays there.
      await page.getByLabel("Primary DNS").fill("127.0.0.1");
      await page.getByLabel("Secondary DNS").fill("");
      await save.click();
      assert.equal(await storage(page, "QN.DNS"), "127.0.0.1");
      await goHome(page);
    },
  ],
  [
    "choosing a server shows it on Home and runs the connect sequence",
    async (t) => {
      const { page, shot, namespaced } = t;
      await page.getByTestId("server-card").click();
      await page.getByRole("heading", { name: "Server List" }).waitFor();
      await chooseServer(page, "local-ss");
      const card = page.getByTestId("server-card");
      await card.getByText("Local Shadowsocks").waitFor();
      await card.getByText("Alpha Mobile, Beta Fibre").waitFor();
      assert.equal(await storage(page, "QN.SelectedServerId"), "local-ss");
      await page.getByTestId("state-label").getByText("Connecting", { exact: true }).waitFor();
      await shot("08-home-connecting");
      // The sequence stops quietly, pauses 2 s, then starts with the choice.
      const start = await until(() =>
        sent.findLast((c) => c.object === "VPNService" && c.method === "Start" && c.args[4]),
      );
      assert.deepEqual(
        [start?.args[0], start?.args[3], start?.args[4], start?.args[5]],
        [0, "local-ss", true, ["127.0.0.1"]],
      );
      // Four attempts take 12.5 s when the tunnel cannot come up (no rights for a TUN device).
      const state = await settled(page, 45000);
      console.log(
        `     the connect sequence ended in "${state}"${namespaced ? " (namespace)" : ""}`,
      );
      await shot("09-home-after-connect");
      if (state === "Connected") {
        await page
          .getByTestId("elapsed-time")
          .getByText(/^00:00:0\d$/)
          .waitFor();
        if (namespaced) await downloadThroughTunnel(t);
        await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
        await page.getByText("Click Here").waitFor({ timeout: 20000 });
        if (namespaced) {
          // Nothing of the tunnel stays behind: no rule of ours, no device, no route through it,
          // and the default route leads out of the veth again.
          let seen = "";
          const left = await until(async () => {
            seen = await sh("ip rule show; ip -6 rule show; ip -o link show; ip route show");
            const ours = seen.split("\n").filter((l) => /^900[0-2]:/.test(l));
            return ours.length === 0 &&
              !seen.includes("quillnet-tun") &&
              seen.includes("default via 198.18.0.2 dev qne2e0")
              ? true
              : null;
          });
          assert.ok(left, `the tunnel left nothing behind after disconnecting:\n${seen}`);
        }
      } else {
        const starts = sent.filter((c) => c.object === "VPNService" && c.method === "Start");
        assert.ok(starts.filter((c) => c.args[4] === true).length >= 4, "four connect attempts");
        await closeConnectFailure(page);
      }
    },
  ],
  [
    "the mode picker switches the server card",
    async ({ page, shot }) => {
      const card = page.getByTestId("server-card");
      await page.getByRole("button", { name: "Smart", exact: true }).click();
      await card.getByText("Smart Connect").waitFor();
      await card.getByText("Search for the fastest server").waitFor();
      assert.equal(await storage(page, "QN.VPNMode"), "1");
      await shot("10-home-smart");
      await page.getByRole("button", { name: "Special", exact: true }).click();
      await card.getByText("Best server").waitFor();
      await shot("11-home-special");
      await page.getByRole("button", { name: "Manual", exact: true }).click();
      await card.getByText("Local Shadowsocks").waitFor();
      assert.equal(await storage(page, "QN.VPNMode"), "0");
      await page.getByText("Click Here").waitFor();
    },
  ],
  [
    "modes switched while connecting end with the last Start of the mode on screen",
    async ({ page, shot }) => {
      // Manual with a server, then Smart and Manual again within half a second: only the newest
      // connect sequence may reach the tunnel, so every Start from here on is Manual's.
      const label = page.getByTestId("state-label");
      const before = sent.length;
      await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
      await label.getByText("Connecting", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Smart", exact: true }).click();
      await label.getByText("Reconnecting").waitFor();
      await page.getByRole("button", { name: "Manual", exact: true }).click();
      const state = await settled(page, 45000);
      await page.waitForTimeout(3000); // an older sequence would have sent its Start by now
      await shot("11b-home-after-quick-switch");
      assert.equal(
        await page
          .getByRole("button", { name: "Manual", exact: true })
          .getAttribute("aria-pressed"),
        "true",
      );
      const starts = sent
        .slice(before)
        .filter((c) => c.object === "VPNService" && c.method === "Start" && c.args[4]);
      assert.ok(starts.length > 0, "the newest sequence started the tunnel");
      assert.deepEqual(
        starts.map((c) => [c.args[0], c.args[3]]),
        starts.map(() => [0, "local-ss"]),
        `every Start is the screen's Manual and server (the screen reads "${state}")`,
      );
      if (state === "Connected") {
        await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
      } else {
        await closeConnectFailure(page);
      }
      await label.getByText("Click Here").waitFor({ timeout: 20000 });
    },
  ],
  [
    "Smart mode connects through the fastest server and names it",
    async ({ page, shot, namespaced }) => {
      if (!namespaced) {
        console.log("     skipped: connecting needs root and a namespace");
        return;
      }
      const card = page.getByTestId("server-card");
      await page.getByRole("button", { name: "Smart", exact: true }).click();
      await card.getByText("Smart Connect").waitFor();
      await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
      assert.equal(await settled(page, 45000), "Connected");
      // The shadowsocks server sits behind a slow relay: SOCKS is the fastest of the network's two.
      await card.getByText("Local SOCKS").waitFor({ timeout: 20000 });
      await card.getByText("Beta Fibre").waitFor();
      await shot("10b-home-smart-connected");
      await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
      await page.getByText("Click Here").waitFor({ timeout: 20000 });
      await card.getByText("Smart Connect").waitFor();
      await page.getByRole("button", { name: "Manual", exact: true }).click();
      await card.getByText("Local Shadowsocks").waitFor();
    },
  ],
  [
    "a connect that keeps failing returns to Click Here after four attempts",
    async ({ page, world, shot }) => {
      // Smart by the user's network cannot be built while the network lookup fails: with the
      // lookup service failing every attempt's Start fails. (A server whose proxy is down does
      // not fail a Start: the tunnel comes up and its connections fail.)
      const card = page.getByTestId("server-card");
      const label = page.getByTestId("state-label");
      await page.getByRole("button", { name: "Smart", exact: true }).click();
      await card.getByText("Smart Connect").waitFor();
      const before = sent.length;
      await world.admin("ipinfo", { status: 503, body: "service unavailable" });
      try {
        await page.getByTestId("connect-disc").click({ position: { x: 300, y: 80 } });
        await label.getByText("Connecting", { exact: true }).waitFor();
        await shot("10c-home-smart-connecting");
        assert.equal(await settled(page, 30000), "Click Here");
      } finally {
        await world.admin("ipinfo", { reset: true });
      }
      const starts = sent
        .slice(before)
        .filter((c) => c.object === "VPNService" && c.method === "Start" && c.args[4] === true);
      assert.equal(starts.length, 4, "four connect attempts");
      await closeConnectFailure(page);
      await page.getByRole("button", { name: "Manual", exact: true }).click();
      await card.getByText("Local Shadowsocks").waitFor();
    },
  ],
  [
    "Update Servers spins and brings in a changed catalogue",
    async ({ page, world, shot }) => {
      await world.addServer({
        id: "local-extra",
        title: "Added Later",
        photo: "se",
        protocol: "socks",
        operators: ["op-beta"],
        config_document: {
          outbounds: [
            {
              type: "socks",
              tag: "proxy",
              server: "127.0.0.1",
              server_port: world.socksPort,
              version: "5",
            },
          ],
        },
      });
      world.setFault({ mode: "slow", delay: 1, path: "/getServers/" });
      const button = page.getByRole("button", { name: "Update Servers" });
      await button.click();
      await page.getByLabel("Updating").waitFor();
      await shot("12-home-updating");
      await button.and(page.locator(":enabled")).waitFor();
      world.setFault(null);
      await page.getByTestId("server-card").click();
      await page.getByRole("button", { name: /Added Later/ }).waitFor();
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByText("Click Here").waitFor();
    },
  ],
  [
    "Logout asks first; staying keeps the session",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "SETTINGS" }).click();
      await page.getByRole("button", { name: "Logout" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("Are you sure you want to log out of this account?").waitFor();
      await shot("15-logout-dialog");
      await dialog.getByRole("button", { name: "Stay Logged-in" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(new URL(page.url()).pathname, "/settings");
      assert.equal(await storage(page, "QN.Username"), "demo");
    },
  ],
  [
    "Info shares the two-line text and says that the browser transport could not copy it",
    async ({ page, shot }) => {
      await goHome(page);
      await page.getByRole("button", { name: "INFO" }).click();
      await page.getByRole("button", { name: "Share Quillnet" }).click();
      // The browser transport has no clipboard and refuses the call: the toast says so.
      await page.getByText("Could not copy the link to the clipboard").waitFor();
      const copy = sent.findLast((c) => c.method === "ClipboardSetText");
      assert.equal(copy?.object, "Shell");
      assert.match(copy.args[0], /^Quillnet\nhttps?:\/\/\S+$/);
      await shot("16-info-toast");
    },
  ],
  [
    "the Privacy Policy and License pages open from Info and return to it",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "Privacy Policy" }).click();
      await page.getByText("No Logs Policy").waitFor();
      assert.ok((await page.locator('a[href^="mailto:"]').count()) > 0, "a mail link to contact");
      await shot("16b-privacy");
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("button", { name: "License & Agreements" }).click();
      await page.getByText("Grant of License").waitFor();
      await shot("16c-license");
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("button", { name: "Share Quillnet" }).waitFor();
    },
  ],
  [
    "the context menu replaces the browser's, on text and in text boxes",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "Share Quillnet" }).click({ button: "right" });
      const item = page.getByRole("menuitem", { name: "Quillnet" });
      await item.waitFor();
      assert.equal(await page.getByRole("menuitem").count(), 1);
      await shot("17-context-menu");
      await page.keyboard.press("Escape");
      await item.waitFor({ state: "detached" });
      await goHome(page);
      await page.getByRole("button", { name: "SETTINGS" }).click();
      await page.getByLabel("Primary DNS").click({ button: "right" });
      await item.waitFor();
      await page.keyboard.press("Escape");
      await goHome(page);
    },
  ],
  [
    "a speed test runs to the end, and Stop freezes the readouts",
    async ({ page, shot }) => {
      await page.getByRole("button", { name: "SPEED TEST" }).click();
      await page.getByRole("heading", { name: "Speed Test" }).waitFor();
      await shot("18-speedtest-idle");
      await page.getByRole("button", { name: "Start" }).click();
      await page.getByTestId("info-isp").getByText("Loopback Telecom").waitFor();
      await page.getByTestId("info-location").waitFor();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await shot("19-speedtest-running");
      await page.getByRole("button", { name: "Start" }).waitFor({ timeout: 40000 });
      const down = await page.getByTestId("download-readout").innerText();
      const up = await page.getByTestId("upload-readout").innerText();
      for (const value of [down, up]) assert.match(value, /^[1-9][\d.]* [KM]B\/s$/, value);
      await shot("20-speedtest-done");

      // A second run, stopped while it downloads: its readout moves off the last run's value.
      await page.getByRole("button", { name: "Start" }).click();
      await page.getByTestId("info-location").waitFor();
      await page.waitForFunction(
        (last) => {
          const text = document.querySelector('[data-testid="download-readout"]').textContent;
          return text !== last && !text.startsWith("0 ");
        },
        down,
        { timeout: 20000 },
      );
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      const frozen = await page.getByTestId("download-readout").innerText();
      await page.waitForTimeout(2500); // events of the stopped run may still arrive
      assert.equal(await page.getByTestId("download-readout").innerText(), frozen);
      await shot("21-speedtest-stopped");
      await page.getByRole("button", { name: "Back" }).click();
    },
  ],
  [
    "an invalid token at start returns to the sign-in screen",
    async ({ page, world, shot }) => {
      world.setFault({
        path: "/getMe/",
        mode: "reply",
        reply: { ok: false, msg: "invalid token" },
      });
      try {
        await page.reload();
        await page.waitForURL(/\/login$/);
        assert.equal(await storage(page, "QN.Username"), null);
        await shot("22-login-after-invalid-token");
      } finally {
        world.setFault(null);
      }
    },
  ],
  [
    "Logout signs out, and the guard keeps Home closed",
    async ({ page }) => {
      await signIn(page, "demo", "demo-password");
      await page.getByTestId("account-username").getByText("demo", { exact: true }).waitFor();
      await page.getByRole("button", { name: "SETTINGS" }).click();
      await page.getByRole("button", { name: "Logout" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Logout" }).click();
      await page.waitForURL(/\/login$/);
      assert.equal(await storage(page, "QN.Username"), null);
      await page.goto(new URL("/settings", page.url()).href);
      await page.waitForURL(/\/login$/);
    },
  ],
];
