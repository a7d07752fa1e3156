import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { FakeHandler, FakeTransport } from "@/bridge/fake";
import { renderSignedIn } from "@/test/render-app";

const kEvents = ["STClientInfo", "STServerInfo", "STDownloadSpeed", "STUploadSpeed", "STError"];

async function speedTest(handlers: Record<string, FakeHandler> = {}) {
  let run = 40;
  const app = await renderSignedIn("/speedtest", {
    "SpeedTest.Start": () => ++run,
    "SpeedTest.Stop": () => {
      run += 1;
      return null;
    },
    ...handlers,
  });
  await screen.findByRole("button", { name: "Start" });
  const { fake } = app;
  const user = userEvent.setup();
  return {
    ...app,
    user,
    // Starts run 41 and brings it to downloading at 1 KB/s.
    startRun: async () => {
      await user.click(screen.getByRole("button", { name: "Start" }));
      await screen.findByRole("button", { name: "Stop" });
      emitDownload(fake, 41, 8192);
      await waitFor(() => expect(readout("download")).toHaveTextContent("1.00 KB/s"));
    },
    emitUntilDownload: (counter: number, ...rates: number[]) =>
      emitDownload(fake, counter, ...rates),
  };
}

// Sends a run's first steps: client, server, then download rates (bits per second).
function emitDownload(fake: FakeTransport, counter: number, ...rates: number[]) {
  fake.emit("STClientInfo", { isp: "Fibrenet Broadband", ip: "127.0.0.2", counter });
  fake.emit("STServerInfo", {
    name: "s",
    location: "Amsterdam",
    distance: "3 km",
    ping: 22.1,
    counter,
  });
  for (const value of rates) fake.emit("STDownloadSpeed", { value, final: false, counter });
}

const readout = (name: "download" | "upload") => screen.getByTestId(`${name}-readout`);
const needle = () => screen.getByTestId("needle");

describe("Speed Test screen", () => {
  it("runs to Done, showing the rates in bytes per second", async () => {
    const { user, fake, emitUntilDownload } = await speedTest();
    expect(readout("download")).toHaveTextContent("0 Bytes");
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();

    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    emitUntilDownload(41, 8 * 1536);
    await waitFor(() => expect(readout("download")).toHaveTextContent("1.50 KB/s"));
    expect(screen.getByTestId("info-isp")).toHaveTextContent("Fibrenet Broadband");
    expect(screen.getByTestId("info-ping")).toHaveTextContent("23ms");
    expect(screen.getByTestId("info-location")).toHaveTextContent("Amsterdam");
    expect(needle()).toHaveClass("text-warning");
    expect(Number(needle().dataset.angle)).toBeGreaterThan(-120);

    fake.emit("STDownloadSpeed", { value: 128 * 1048576, final: true, counter: 41 });
    await waitFor(() => expect(needle()).toHaveClass("text-accent"));
    expect(screen.getByTestId("download-progress")).toHaveAttribute("data-fraction", "1");
    expect(readout("download")).toHaveTextContent("16.00 MB/s");
    fake.emit("STUploadSpeed", { value: 8 * 2048, final: true, counter: 41 });
    await waitFor(() => expect(screen.getByRole("button", { name: "Start" })).toBeInTheDocument());
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(readout("upload")).toHaveTextContent("2.00 KB/s");
    expect(needle()).toHaveClass("text-secondary");
    expect(needle()).toHaveAttribute("data-angle", "-120");
  });

  it("ignores events of other runs and events out of order", async () => {
    const { user, fake, emitUntilDownload } = await speedTest();
    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    fake.emit("STDownloadSpeed", { value: 8000, final: false, counter: 41 }); // too early
    emitUntilDownload(40, 16000); // an older run
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();
    expect(readout("download")).toHaveTextContent("0 Bytes");
    emitUntilDownload(41, 8192);
    await waitFor(() => expect(readout("download")).toHaveTextContent("1.00 KB/s"));
  });

  it("Stop freezes the values and late events of the stopped run change nothing", async () => {
    const { user, fake, startRun } = await speedTest();
    await startRun();
    await user.click(screen.getByRole("button", { name: "Stop" }));
    await screen.findByRole("button", { name: "Start" });
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(1);
    fake.emit("STDownloadSpeed", { value: 80000, final: true, counter: 41 });
    fake.emit("STUploadSpeed", { value: 80000, final: true, counter: 41 });
    expect(readout("download")).toHaveTextContent("1.00 KB/s");
    expect(readout("upload")).toHaveTextContent("0 Bytes");
    expect(screen.getByTestId("info-location")).toHaveTextContent("Amsterdam");
    expect(needle()).toHaveAttribute("data-angle", "-120");
  });

  it("an error ends the run, keeping what was shown", async () => {
    const { fake, startRun } = await speedTest();
    await startRun();
    fake.emit("STError", { error: "upload failed", counter: 41 });
    await screen.findByRole("button", { name: "Start" });
    expect(readout("download")).toHaveTextContent("1.00 KB/s");
    expect(screen.queryByText("upload failed")).toBeNull();
  });

  it("a new Start clears the last run before the new one begins", async () => {
    const { user, fake, startRun } = await speedTest();
    await startRun();
    fake.emit("STError", { error: "x", counter: 41 });
    await screen.findByRole("button", { name: "Start" });

    let release!: (n: number) => void;
    fake.handle("SpeedTest.Start", () => new Promise<number>((r) => (release = r)));
    await user.click(screen.getByRole("button", { name: "Start" }));
    expect(readout("download")).toHaveTextContent("0 Bytes");
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();
    expect(screen.getByRole("button", { name: "Start" })).toBeDisabled();
    release(50);
    await screen.findByRole("button", { name: "Stop" });
  });

  it("a failing Start leaves everything reset at Idle", async () => {
    const { user } = await speedTest({
      "SpeedTest.Start": () => {
        throw "speed test busy";
      },
    });
    await user.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Start" })).toBeEnabled());
    expect(readout("download")).toHaveTextContent("0 Bytes");
  });

  it("leaving the screen removes all five subscriptions without stopping the run", async () => {
    const { user, fake } = await speedTest();
    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    expect(kEvents.every((e) => fake.listening(e))).toBe(true);
    await user.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Click Here");
    expect(kEvents.some((e) => fake.listening(e))).toBe(false);
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(0);
  });
});
