import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderSignedIn } from "@/test/render-app";

const servers = ["a", "b", "c", "d"].map((id, i) => ({
  id,
  photo: ["🇩🇪", "🇳🇱", "🇺🇸", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"][i],
  title: `Server ${id}`,
  operators: i % 2 === 0 ? ["o1"] : ["o1", "o2"],
}));
const operators = [
  { id: "o1", name: "Fibrenet" },
  { id: "o2", name: "Metro" },
];

async function serverList() {
  const app = await renderSignedIn("/servers", {
    "Data.GetServers": () => servers,
    "Data.GetOperators": () => operators,
  });
  await screen.findByText("Server a");
  return { ...app, user: userEvent.setup() };
}

const rows = () =>
  within(screen.getByRole("list", { name: "Servers" }))
    .getAllByRole("button")
    .map((b) => [
      b.dataset.serverId,
      within(b).getByRole("img", { name: /^latency/ }).dataset.level,
    ]);
const filterButton = (name: string) =>
  within(screen.getByRole("group", { name: "Operators" })).getByRole("button", { name });

describe("Server List", () => {
  it("asks for latencies on opening and orders the rows by them", async () => {
    const { fake } = await serverList();
    expect(fake.callsOf("VPNService.ReadPing")).toHaveLength(1);
    expect(rows()).toEqual([
      ["a", "waiting"],
      ["b", "waiting"],
      ["c", "waiting"],
      ["d", "waiting"],
    ]);
    fake.emit("ping", { a: 120, b: 0, c: 5000 });
    await waitFor(() =>
      expect(rows()).toEqual([
        ["a", "good"],
        ["c", "poor"],
        ["d", "waiting"],
        ["b", "dead"],
      ]),
    );
    fake.emit("ping", { d: 2000 });
    await waitFor(() => expect(rows()[0]).toEqual(["d", "fair"]));
  });

  it("filters by operator, remembers the choice and measures again", async () => {
    const { fake, user } = await serverList();
    expect(filterButton("All")).toHaveAttribute("aria-pressed", "true");
    fake.emit("ping", { a: 10, b: 20, c: 30, d: 40 });
    await waitFor(() => expect(rows()[0]).toEqual(["a", "good"]));

    await user.click(filterButton("Metro"));
    expect(localStorage.getItem("QN.SelectedOperator")).toBe("o2");
    expect(filterButton("Metro")).toHaveAttribute("aria-pressed", "true");
    expect(filterButton("All")).toHaveAttribute("aria-pressed", "false");
    expect(fake.callsOf("VPNService.ReadPing")).toHaveLength(2);
    expect(rows()).toEqual([
      ["b", "waiting"],
      ["d", "waiting"],
    ]);

    await user.click(filterButton("All"));
    expect(localStorage.getItem("QN.SelectedOperator")).toBeNull();
    expect(rows()).toHaveLength(4);
    expect(fake.callsOf("VPNService.ReadPing")).toHaveLength(3);
  });

  it("shows everything under All for a stored filter that is no longer offered", async () => {
    localStorage.setItem("QN.SelectedOperator", "gone");
    await serverList();
    expect(filterButton("All")).toHaveAttribute("aria-pressed", "true");
    expect(rows()).toHaveLength(4);
    expect(localStorage.getItem("QN.SelectedOperator")).toBe("gone");
  });

  it("draws flags only for photos of the country table", async () => {
    await serverList();
    const flags = screen.getAllByRole("img", { name: /^flag/ }).map((f) => f.dataset.flag);
    expect(flags).toEqual(["de", "nl", "us"]);
  });

  it("connects in Manual mode to the chosen row and returns Home at once", async () => {
    localStorage.setItem("QN.VPNMode", "2");
    const { fake, user, connection } = await serverList();
    await user.click(screen.getByRole("button", { name: /Server c/ }));
    expect(window.location.pathname).toBe("/");
    expect(connection.getState().mode).toBe(0);
    expect(localStorage.getItem("QN.SelectedServerId")).toBe("c");
    await waitFor(() =>
      expect(fake.callsOf("VPNService.Start").at(-1)).toEqual([
        0,
        true,
        false,
        "c",
        true,
        ["1.1.1.1", "8.8.8.8"],
      ]),
    );
    expect(await screen.findByRole("button", { name: "Manual" })).toHaveAttribute(
      "aria-pressed",
      "true",
    );
    expect(fake.listening("ping")).toBe(false);
  });

  it("marks the server in use, and the card keeps its name while it is missing from the list", async () => {
    const { fake, user, connection } = await serverList();
    await user.click(screen.getByRole("button", { name: /Server c/ }));
    await waitFor(() => expect(screen.getByTestId("state-label")).toHaveTextContent("Connected"));
    await user.click(screen.getByTestId("server-card"));
    const inUse = await screen.findByRole("button", { current: true });
    expect(inUse).toHaveAttribute("data-server-id", "c");
    expect(within(inUse).getByText("In use")).toBeVisible();
    expect(screen.getAllByText("In use")).toHaveLength(1);

    // A refresh while connected drops the server from the catalogue.
    fake.handle("Data.GetServers", () => servers.filter((s) => s.id !== "c"));
    await connection.update();
    await waitFor(() => expect(screen.queryByText("Server c")).toBeNull());
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(await screen.findByTestId("server-card")).toHaveTextContent("Server c");
    expect(screen.getByTestId("state-label")).toHaveTextContent("Connected");
    await user.click(screen.getByTestId("connect-disc"));
    await waitFor(() =>
      expect(screen.getByTestId("server-card")).toHaveTextContent("Select a server"),
    );
  });
});
