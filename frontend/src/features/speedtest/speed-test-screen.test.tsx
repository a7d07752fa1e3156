import { act, screen, waitFor } from "@testing-library/react";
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
      await waitFor(() => expect(readout("download").textContent).toBe("1.00 KB/s"));
    },
    emitUntilDownload: (counter: number, ...rates: number[]) =>
      emitDownload(fake, counter, ...rates),
  };
}

// Delivers an event and lets the screen draw what it made of it, so that a check that follows
// sees the screen after the event, not before it.
function emit(fake: FakeTransport, event: string, payload: unknown) {
  act(() => fake.emit(event, payload));
}

// Sends a run's first steps: client, server, then download rates (bits per second).
function emitDownload(fake: FakeTransport, counter: number, ...rates: number[]) {
  emit(fake, "STClientInfo", { isp: "Fibrenet Broadband", ip: "127.0.0.2", counter });
  emit(fake, "STServerInfo", {
    name: "s",
    location: "Amsterdam",
    distance: "3 km",
    ping: 22.1,
    counter,
  });
  for (const value of rates) emit(fake, "STDownloadSpeed", { value, final: false, counter });
}

const readout = (name: "download" | "upload") => screen.getByTestId(`${name}-readout`);
const needle = () => screen.getByTestId("needle");

describe("Speed Test screen", () => {
  it("runs to Done, showing the rates in bytes per second", async () => {
    const { user, fake, emitUntilDownload } = await speedTest();
    expect(readout("download").textContent).toBe("0 Bytes");
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();

    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    emitUntilDownload(41, 8 * 1536);
    await waitFor(() => expect(readout("download").textContent).toBe("1.50 KB/s"));
    expect(screen.getByTestId("info-isp")).toHaveTextContent("Fibrenet Broadband");
    expect(screen.getByTestId("info-ping")).toHaveTextContent("23ms");
    expect(screen.getByTestId("info-location")).toHaveTextContent("Amsterdam");
    expect(needle()).toHaveClass("text-warning");
    expect(Number(needle().dataset.angle)).toBeGreaterThan(-120);

    emit(fake, "STDownloadSpeed", { value: 128 * 1048576, final: true, counter: 41 });
    await waitFor(() => expect(needle()).toHaveClass("text-accent"));
    expect(screen.getByTestId("download-progress")).toHaveAttribute("data-fraction", "1");
    expect(readout("download").textContent).toBe("16.00 MB/s");
    emit(fake, "STUploadSpeed", { value: 8 * 2048, final: true, counter: 41 });
    await waitFor(() => expect(screen.getByRole("button", { name: "Start" })).toBeInTheDocument());
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(readout("upload").textContent).toBe("2.00 KB/s");
    expect(needle()).toHaveClass("text-secondary");
    expect(needle()).toHaveAttribute("data-angle", "-120");
  });

  it("ignores events of other runs and events out of order", async () => {
    const { user, fake, emitUntilDownload } = await speedTest();
    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    emit(fake, "STDownloadSpeed", { value: 8000, final: false, counter: 41 }); // too early
    expect(readout("download").textContent).toBe("0 Bytes");
    emitUntilDownload(40, 16000); // an older run
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();
    expect(readout("download").textContent).toBe("0 Bytes");
    emitUntilDownload(41, 8192);
    await waitFor(() => expect(readout("download").textContent).toBe("1.00 KB/s"));
  });

  it("Stop freezes the values and late events of the stopped run change nothing", async () => {
    const { user, fake, startRun } = await speedTest();
    await startRun();
    await user.click(screen.getByRole("button", { name: "Stop" }));
    await screen.findByRole("button", { name: "Start" });
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(1);
    emit(fake, "STDownloadSpeed", { value: 80000, final: true, counter: 41 });
    emit(fake, "STUploadSpeed", { value: 80000, final: true, counter: 41 });
    emit(fake, "STClientInfo", { isp: "Other Telecom", ip: "127.0.0.3", counter: 41 });
    emit(fake, "STServerInfo", {
      name: "t",
      location: "Berlin",
      distance: "",
      ping: 9,
      counter: 41,
    });
    emit(fake, "STError", { error: "stopped", counter: 41 });
    expect(readout("download").textContent).toBe("1.00 KB/s");
    expect(readout("upload").textContent).toBe("0 Bytes");
    expect(screen.getByTestId("info-isp")).toHaveTextContent("Fibrenet Broadband");
    expect(screen.getByTestId("info-location")).toHaveTextContent("Amsterdam");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(needle()).toHaveAttribute("data-angle", "-120");
  });

  it("an error ends the run, keeping what was shown, and says why under the button", async () => {
    const { fake, startRun } = await speedTest();
    await startRun();
    emit(fake, "STError", { error: "upload failed", counter: 41 });
    const start = screen.getByRole("button", { name: "Start" });
    expect(readout("download").textContent).toBe("1.00 KB/s");
    expect(screen.getByRole("alert")).toHaveTextContent("upload failed");
    expect(start).toHaveAccessibleDescription("upload failed");
  });

  it("a new Start clears the last run and its error before the new one begins", async () => {
    const { user, fake, startRun } = await speedTest();
    await startRun();
    emit(fake, "STError", { error: "x", counter: 41 });
    expect(screen.getByRole("alert")).toHaveTextContent("x");

    let release!: (n: number) => void;
    fake.handle("SpeedTest.Start", () => new Promise<number>((r) => (release = r)));
    const button = screen.getByRole("button", { name: "Start" });
    button.focus();
    await user.keyboard("{Enter}");
    expect(readout("download").textContent).toBe("0 Bytes");
    expect(screen.getByTestId("info-row")).toBeEmptyDOMElement();
    expect(screen.queryByRole("alert")).toBeNull();
    // Waiting for the backend, the button takes no second press but keeps the focus.
    expect(button).toHaveAttribute("aria-disabled", "true");
    await user.keyboard("{Enter}");
    expect(fake.callsOf("SpeedTest.Start")).toHaveLength(2);
    expect(button).toHaveFocus();
    act(() => release(50));
    expect(await screen.findByRole("button", { name: "Stop" })).toHaveFocus();
  });

  it("a failing Start leaves everything reset at Idle and says why", async () => {
    const { user } = await speedTest({
      "SpeedTest.Start": () => {
        throw "speed test busy";
      },
    });
    await user.click(screen.getByRole("button", { name: "Start" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("speed test busy");
    expect(screen.getByRole("button", { name: "Start" })).toHaveAttribute("aria-disabled", "false");
    expect(readout("download").textContent).toBe("0 Bytes");
  });

  it("grows each arc's scale when a rate passes it and writes the scale at the arcs' end", async () => {
    const MiB = 1048576;
    const { fake, startRun } = await speedTest();
    expect(screen.getByTestId("download-scale")).toHaveTextContent("16 MB/s");
    expect(screen.getByTestId("upload-scale")).toHaveTextContent("3 MB/s");
    await startRun();
    emit(fake, "STDownloadSpeed", { value: 8 * 50 * MiB, final: true, counter: 41 });
    expect(screen.getByTestId("download-scale")).toHaveTextContent("120 MB/s");
    expect(readout("download").textContent).toBe("50.00 MB/s");
    const fraction = Number(screen.getByTestId("download-progress").dataset.fraction);
    expect(fraction).toBeCloseTo(Math.sqrt(50 / 120), 9);
    emit(fake, "STUploadSpeed", { value: 8 * 3.82e6, final: false, counter: 41 });
    expect(screen.getByTestId("upload-scale")).toHaveTextContent("16 MB/s");
    expect(Number(needle().dataset.angle)).toBeLessThan(120);
  });

  it("leaving the screen during a run removes all five subscriptions and stops the run", async () => {
    const { user, fake } = await speedTest();
    await user.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByRole("button", { name: "Stop" });
    expect(kEvents.every((e) => fake.listening(e))).toBe(true);
    await user.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Click Here");
    expect(kEvents.some((e) => fake.listening(e))).toBe(false);
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(1);
  });

  it("leaving while the run is being started stops it once it has started", async () => {
    const { user, fake } = await speedTest();
    let release!: (n: number) => void;
    fake.handle("SpeedTest.Start", () => new Promise<number>((r) => (release = r)));
    await user.click(screen.getByRole("button", { name: "Start" }));
    await user.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Click Here");
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(0);
    act(() => release(41));
    await waitFor(() => expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(1));
  });

  it("leaving after the run has ended stops nothing", async () => {
    const { user, fake, startRun } = await speedTest();
    await startRun();
    emit(fake, "STDownloadSpeed", { value: 8, final: true, counter: 41 });
    emit(fake, "STUploadSpeed", { value: 8, final: true, counter: 41 });
    await user.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Click Here");
    expect(fake.callsOf("SpeedTest.Stop")).toHaveLength(0);
  });
});
