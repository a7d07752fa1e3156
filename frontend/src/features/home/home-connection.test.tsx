import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { FakeHandler } from "@/bridge/fake";
import { deferred, renderSignedIn } from "@/test/render-app";

const servers = [
  { id: "de-1", photo: "🇩🇪", title: "Frankfurt", operators: ["o1", "o2", "o3", "o4"] },
  { id: "xx-1", photo: "Relay", title: "Relay", operators: [] },
];
const operators = [
  { id: "o1", name: "Fibrenet" },
  { id: "o2", name: "Skyline" },
  { id: "o3", name: "Metro" },
  { id: "o4", name: "Coastal" },
];

async function home(handlers: Record<string, FakeHandler> = {}) {
  const app = await renderSignedIn("/", {
    "Data.GetServers": () => servers,
    "Data.GetOperators": () => operators,
    "Data.Update": () => ({ specialEnabled: true, specialName: "Gold Route", gool: false }),
    ...handlers,
  });
  await waitFor(() => expect(app.connection.getState().servers).toHaveLength(2));
  await waitFor(() => expect(app.connection.getState().isUpdating).toBe(false));
  return { ...app, user: userEvent.setup(), disc: screen.getByTestId("connect-disc") };
}

const label = () => screen.getByTestId("state-label").textContent;
const card = () => screen.getByTestId("server-card");
const connectStarts = (fake: { callsOf(n: string): unknown[][] }) =>
  fake.callsOf("VPNService.Start").filter((args) => args[4] === true);

describe("Home: connect disc and rows", () => {
  it("connects on a click, shows Connected and the rates, and disconnects on the next", async () => {
    localStorage.setItem("QN.SelectedServerId", "de-1");
    const { user, disc, fake } = await home();
    expect(label()).toBe("Click Here");
    expect(disc).toHaveAccessibleName("Connect");
    expect(disc).toHaveAttribute("data-disc", "secondary");
    expect(disc).toHaveAttribute("data-ring", "none");
    expect(screen.getByLabelText("Power")).toBeInTheDocument();

    await user.click(disc);
    await waitFor(() => expect(label()).toBe("Connected"));
    expect(connectStarts(fake)).toEqual([[0, true, false, "de-1", true, ["1.1.1.1", "8.8.8.8"]]]);
    expect(disc).toHaveAccessibleName("Disconnect");
    expect(disc).toHaveAttribute("data-disc", "success");
    expect(disc).toHaveAttribute("data-turning", "false");
    expect(screen.queryByLabelText("Power")).toBeNull();
    expect(screen.getByTestId("traffic-rates")).toBeEmptyDOMElement();

    fake.emit("stats", { uploadSpeed: 1536, downloadSpeed: 512, upload: 1, download: 2 });
    expect(await screen.findByTestId("upload-rate")).toHaveTextContent("1.50 KB/s");
    expect(screen.getByTestId("download-rate")).toHaveTextContent("512.00 Bytes/s");

    await user.click(disc);
    await waitFor(() => expect(label()).toBe("Click Here"));
    expect(screen.getByTestId("traffic-rates")).toBeEmptyDOMElement();
    expect(fake.callsOf("VPNService.Start").at(-1)).toEqual([0, false, false, "", false, []]);
  });

  it("ignores clicks while connecting", async () => {
    const start = deferred<null>();
    const { user, disc, fake } = await home({
      "VPNService.Start": (...args: unknown[]) => (args[4] ? start.promise : null),
    });
    await user.click(disc);
    await waitFor(() => expect(connectStarts(fake)).toHaveLength(1));
    expect(label()).toBe("Connecting");
    expect(disc).toHaveAccessibleName("Connecting");
    expect(disc).toHaveAttribute("aria-disabled", "true");
    expect(disc).toHaveAttribute("data-disc", "warning");
    expect(disc).toHaveAttribute("data-turning", "true");
    const stops = fake.callsOf("VPNService.Stop").length;
    await user.click(disc);
    expect(fake.callsOf("VPNService.Stop")).toHaveLength(stops);
    start.resolve(null);
    await waitFor(() => expect(label()).toBe("Connected"));
  });

  it("after a failed switch returns to Click Here and says why in a toast", async () => {
    localStorage.setItem("QN.SelectedServerId", "de-1");
    const { user, disc } = await home({
      "VPNService.Start": (...args: unknown[]) => {
        if (args[4] && args[0] === 2) throw "dial tcp 127.0.0.1:9: connect: connection refused";
        return null;
      },
    });
    await user.click(disc);
    await waitFor(() => expect(label()).toBe("Connected"));
    await user.click(screen.getByRole("button", { name: "Special" }));
    await waitFor(() => expect(label()).toBe("Click Here"));
    expect(
      await screen.findByText(
        "Could not connect: dial tcp 127.0.0.1:9: connect: connection refused",
      ),
    ).toBeInTheDocument();
  });

  it("in Smart mode waits for the backend to name the server", async () => {
    localStorage.setItem("QN.VPNMode", "1");
    const { user, disc, fake } = await home();
    expect(within(card()).getByText("Smart Connect")).toBeInTheDocument();
    expect(within(card()).getByText("Search for the fastest server")).toBeInTheDocument();

    await user.click(disc);
    await waitFor(() => expect(connectStarts(fake)).toHaveLength(1));
    await waitFor(() => expect(disc).toHaveAttribute("data-state", "connected"));
    expect(label()).toBe("Connecting");
    expect(disc).toHaveAttribute("data-disc", "accent");
    expect(disc).toHaveAttribute("data-turning", "true");
    expect(within(card()).getByTestId("server-card-placeholder")).toBeInTheDocument();

    fake.emit("smartServerId", "de-1");
    await waitFor(() => expect(label()).toBe("Connected"));
    expect(within(card()).getByText("Frankfurt")).toBeInTheDocument();
    expect(within(card()).getByText("Fibrenet, Skyline, Metro, ...")).toBeInTheDocument();
    expect(within(card()).getByRole("img", { name: "flag de" })).toBeInTheDocument();
    expect(disc).toHaveAttribute("data-disc", "success");
  });

  it("refreshes on Update Servers with a spinner, disabled until it ends", async () => {
    const reply = deferred<unknown>();
    const { user, fake } = await home();
    fake.handle("Data.Update", () => reply.promise);
    const button = screen.getByRole("button", { name: /Update Servers/ });
    await waitFor(() => expect(button).toBeEnabled()); // the refresh at sign-in has ended
    await user.click(button);
    expect(fake.callsOf("Data.Update")).toHaveLength(2);
    expect(button).toBeDisabled();
    expect(within(button).getByLabelText("Updating")).toBeInTheDocument();
    reply.resolve({ specialEnabled: true, specialName: "New Route", gool: false });
    await waitFor(() => expect(button).toBeEnabled());
    expect(within(button).queryByLabelText("Updating")).toBeNull();
  });
});

describe("Home: Update Servers failing", () => {
  it("keeps its spinner in sight, then says why under the button", async () => {
    const { user, fake, connection } = await home();
    fake.handle("Data.Update", () => {
      throw "connection error";
    });
    const button = screen.getByRole("button", { name: /Update Servers/ });
    await waitFor(() => expect(button).toBeEnabled()); // the refresh at sign-in has ended
    await user.click(button);
    expect(fake.callsOf("Data.Update")).toHaveLength(2);
    await waitFor(() => expect(connection.getState().isUpdating).toBe(false));
    await new Promise((r) => setTimeout(r, 200));
    expect(within(button).getByLabelText("Updating")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Could not update servers: connection error",
    );
    expect(button).toBeEnabled();
    expect(button).toHaveAccessibleDescription("Could not update servers: connection error");
    expect(within(button).queryByLabelText("Updating")).toBeNull();
  });
});

describe("Home: mode picker and server card", () => {
  it.each([
    ["0", "Manual"],
    ["1", "Smart"],
    ["2", "Special"],
    ["7", null],
  ])("stored mode %s highlights %s", async (stored, highlighted) => {
    localStorage.setItem("QN.VPNMode", stored);
    await home();
    for (const name of ["Manual", "Smart", "Special"]) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveAttribute("aria-pressed", String(name === highlighted));
    }
  });

  it("shows each mode's card and opens the Server List", async () => {
    const { user } = await home();
    expect(within(card()).getByText("Select a server")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Special" }));
    expect(localStorage.getItem("QN.VPNMode")).toBe("2");
    expect(within(card()).getByText("Gold Route")).toBeInTheDocument();
    expect(within(card()).getByText("Best server")).toBeInTheDocument();

    await user.click(card());
    expect(window.location.pathname).toBe("/servers");
  });

  it("draws no flag for a photo that is not a flag of the table", async () => {
    localStorage.setItem("QN.SelectedServerId", "xx-1");
    await home();
    expect(within(card()).getByText("Relay")).toBeInTheDocument();
    expect(within(card()).queryByRole("img")).toBeNull();
  });
});
