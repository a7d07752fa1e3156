// Launch options for Debian's Chromium, shared by the screenshot script and the end-to-end run:
// headless, and nothing that would reach out to the network on its own.
export const chromiumPath = "/usr/bin/chromium";

export const chromiumLaunch = {
  executablePath: chromiumPath,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
  ],
};
