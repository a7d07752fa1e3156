/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Tests read dates in a zone that is not UTC and has summer time, so local and UTC readings differ.
if (process.env.VITEST) process.env.TZ = "America/New_York";

const root = fileURLToPath(new URL(".", import.meta.url));

// The share link and contact address are deployment settings of the whole product; their
// defaults live in cmake/settings.cmake and the environment may override them for a build.
function deploymentSetting(name: string): string {
  const fromEnv = process.env[name];
  if (fromEnv) return fromEnv;
  const cmake = readFileSync(`${root}../cmake/settings.cmake`, "utf8");
  const match = cmake.match(new RegExp(`set\\(${name}\\s+"([^"]*)"`));
  if (!match) throw new Error(`deployment setting ${name} not found in cmake/settings.cmake`);
  return match[1];
}

export default defineConfig(({ mode }) => {
  // "fake" builds the page against an in-memory backend for screenshots without the shell.
  const fake = mode === "fake";
  return {
    plugins: [react(), tailwindcss()],
    resolve: { alias: { "@": `${root}src` } },
    define: {
      __QN_FAKE_BRIDGE__: JSON.stringify(fake),
      __QN_SHARE_LINK__: JSON.stringify(deploymentSetting("QN_SHARE_LINK")),
      __QN_CONTACT_EMAIL__: JSON.stringify(deploymentSetting("QN_CONTACT_EMAIL")),
    },
    build: {
      outDir: fake ? "dist-fake" : "dist",
      // Every flag drawing and the icon stay files of their own under /assets/.
      assetsInlineLimit: 0,
      chunkSizeWarningLimit: 2048,
      // The program embeds one script: no lazily loaded chunks.
      rolldownOptions: { output: { codeSplitting: false } },
    },
    test: {
      environment: "jsdom",
      globals: true,
      setupFiles: ["src/test/setup.ts"],
      css: false,
      include: ["src/**/*.test.{ts,tsx}"],
      // A guard against a test that hangs, not a speed check: on a machine busy with builds one
      // rendered screen can take several seconds.
      testTimeout: 30000,
    },
  };
});
