// The page built against its in-memory demo backend (dist-fake) and served by `vite preview` on a
// free loopback port, for scripts that drive it in Chromium.
import { spawn, spawnSync } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort } from "../e2e/world.mjs";

const here = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const vite = `${here}/node_modules/vite/bin/vite.js`;

// Builds dist-fake (unless `build` is false) and serves it; resolves with its address and a stop
// function once it answers. Exits the process when the build fails.
export async function startDemoPreview({ build = true } = {}) {
  if (build) {
    const run = spawnSync(
      process.execPath,
      [vite, "build", "--mode", "fake", "--logLevel", "warn"],
      {
        cwd: here,
        stdio: "inherit",
      },
    );
    if (run.status !== 0) process.exit(run.status ?? 1);
  }
  const port = await freePort();
  const preview = spawn(
    process.execPath,
    [
      vite,
      "preview",
      "--mode",
      "fake",
      "--host",
      "127.0.0.1",
      "--port",
      String(port),
      "--strictPort",
    ],
    { cwd: here, stdio: ["ignore", "ignore", "inherit"] },
  );
  const base = `http://127.0.0.1:${port}`;
  const stop = () => preview.kill("SIGTERM");
  try {
    await waitForServer(base);
  } catch (e) {
    stop();
    throw e;
  }
  return { base, stop };
}

async function waitForServer(url) {
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`preview server at ${url} did not start`);
}
