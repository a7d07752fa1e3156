import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderSignedIn } from "@/test/render-app";

// A long catalogue in a laid-out frame: the list starts 100 px into the scrolled content, the
// frame shows 640 px, rows are 64 px apart (4rem at 16 px). jsdom lays nothing out, so the
// frame's height and the list's place are given here.
const kCount = 500;
const kListTop = 100;
const kViewport = 640;
const servers = Array.from({ length: kCount }, (_, i) => ({
  id: `s${i + 1}`,
  photo: "🇩🇪",
  title: `Server ${i + 1}`,
  operators: i % 2 === 0 ? ["o1"] : ["o1", "o2"],
}));
const operators = [
  { id: "o1", name: "Fibrenet" },
  { id: "o2", name: "Metro" },
];

async function longList() {
  const app = await renderSignedIn("/servers", {
    "Data.GetServers": () => servers,
    "Data.GetOperators": () => operators,
  });
  await screen.findByText("Server 1");
  const frame = screen.getByTestId("page-content");
  const list = screen.getByRole("list", { name: "Servers" });
  Object.defineProperty(frame, "clientHeight", { configurable: true, value: kViewport });
  frame.getBoundingClientRect = () => ({ top: 0 }) as DOMRect;
  list.getBoundingClientRect = () => ({ top: kListTop - frame.scrollTop }) as DOMRect;
  const scrollTo = (top: number) => {
    frame.scrollTop = top;
    fireEvent.scroll(frame);
  };
  scrollTo(0);
  return { ...app, frame, list, scrollTo, user: userEvent.setup() };
}

// Position in the list (1-based), id and latency level of every row in the page, in page order.
const rows = () =>
  within(screen.getByRole("list", { name: "Servers" }))
    .getAllByRole("listitem")
    .map((li) => {
      const button = within(li).getByRole("button");
      const row: [number, string | undefined, string | undefined] = [
        Number(li.getAttribute("aria-posinset")),
        button.dataset.serverId,
        within(button).getByRole("img", { name: /^latency/ }).dataset.level,
      ];
      return row;
    });
// A row is named by its flag, its title and, straight after it, its operator line.
const rowName = (n: number) => new RegExp(`Server ${n}(?!\\d)`);
const rowButton = (n: number) => screen.getByRole("button", { name: rowName(n) });
const positions = () => rows().map(([p]) => p);
const range = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => from + i);

// Latencies that keep the catalogue order: server i answers in i * 10 ms.
const inOrder = Object.fromEntries(servers.map((s, i) => [s.id, (i + 1) * 10]));

describe("Server List with a long catalogue", () => {
  it("draws only the rows in view and a few beyond, at their places in a full-height list", async () => {
    const { list, scrollTo } = await longList();
    expect(list.style.height).toBe(`${kCount * 4 - 0.5}rem`);
    // Rows 1-9 are visible under the 100 px above the list, plus 6 of overscan.
    expect(positions()).toEqual(range(1, 15));
    expect(screen.getAllByRole("listitem")[0]).toHaveAttribute("aria-setsize", String(kCount));

    scrollTo(kListTop + 64 * 300 + 20);
    expect(positions()).toEqual(range(295, 317));
    const row = rowButton(300).closest("li")!;
    expect(row.style.top).toBe(`${299 * 4}rem`);
    expect(screen.queryByText("Server 1")).toBeNull();

    // The end: the last server is drawn and nothing past it.
    scrollTo(kListTop + kCount * 64 - 8 - kViewport);
    expect(positions()).toEqual(range(484, 500));
    expect(rows().at(-1)?.[1]).toBe("s500");
  });

  it("shows the latest latencies on rows scrolled into view and orders the whole list", async () => {
    const { fake, scrollTo } = await longList();
    fake.emit("ping", inOrder);
    await waitFor(() => expect(rows()[0]).toEqual([1, "s1", "good"]));

    scrollTo(kListTop + 64 * 250);
    // s251 answers in 2510 ms (two arcs); none of these rows was drawn when the "ping" came.
    expect(rows().find(([p]) => p === 251)).toEqual([251, "s251", "fair"]);
    expect(rows().find(([p]) => p === 260)).toEqual([260, "s260", "fair"]);

    // A server far down the catalogue turns fastest: it moves to the top, out of this window.
    fake.emit("ping", { ...inOrder, s480: 5, s251: 0 });
    await waitFor(() => expect(rows().find(([p]) => p === 251)?.[1]).toBe("s250"));
    expect(screen.queryByRole("button", { name: rowName(480) })).toBeNull();
    scrollTo(0);
    expect(rows()[0]).toEqual([1, "s480", "good"]);
    // The server that stopped answering went to the very end.
    scrollTo(kListTop + kCount * 64 - kViewport);
    expect(rows().at(-1)).toEqual([500, "s251", "dead"]);
  });

  it("connects to a row scrolled into view", async () => {
    const { fake, user, scrollTo } = await longList();
    scrollTo(kListTop + 64 * 420);
    await user.click(rowButton(423));
    expect(window.location.pathname).toBe("/");
    expect(localStorage.getItem("QN.SelectedServerId")).toBe("s423");
    await waitFor(() => expect(fake.callsOf("VPNService.Start").at(-1)?.[3]).toBe("s423"));
  });

  it("keeps the focused row drawn and focused when it scrolls out of view, in list order", async () => {
    const { fake, user, scrollTo } = await longList();
    await user.tab(); // Back
    for (let i = 0; i < 4; i++) await user.tab(); // All, Fibrenet, Metro, first row
    const first = rowButton(1);
    expect(first).toHaveFocus();

    scrollTo(kListTop + 64 * 200);
    expect(first).toHaveFocus();
    // With its neighbours, so that the next Tab goes on to the row after it.
    expect(positions()).toEqual([1, 2, ...range(195, 216)]);
    await user.tab();
    expect(rowButton(2)).toHaveFocus();
    expect(positions()).toEqual([1, 2, 3, ...range(195, 216)]);

    // Reordered by a "ping", the focused row follows its server, wherever it goes.
    fake.emit("ping", { ...inOrder, s2: 0 });
    await waitFor(() => expect(positions()).toEqual([...range(195, 216), 499, 500]));
    expect(rowButton(2)).toHaveFocus();

    // Once the focus leaves the list, the row is no longer kept.
    await user.click(document.body);
    await waitFor(() => expect(positions()).toEqual(range(195, 216)));
  });

  it("shows the rows in view after a filter shortens the list under the scroll position", async () => {
    const { user, scrollTo, list } = await longList();
    scrollTo(kListTop + 64 * 400);
    await user.click(
      within(screen.getByRole("group", { name: "Operators" })).getByRole("button", {
        name: "Metro",
      }),
    );
    expect(list.style.height).toBe(`${(kCount / 2) * 4 - 0.5}rem`);
    // A browser clamps the scroll offset to the shorter content and reports the scroll.
    scrollTo(kListTop + (kCount / 2) * 64 - 8 - kViewport);
    expect(rows().at(-1)?.slice(0, 2)).toEqual([250, "s500"]);
    expect(rows().every(([, id]) => Number(id!.slice(1)) % 2 === 0)).toBe(true);
  });
});
