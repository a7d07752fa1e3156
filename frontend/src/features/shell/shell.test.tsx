import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { showToast, Toaster } from "@/components/ui/toaster";
import { kShareText } from "@/features/info/info-screen";
import { renderSignedIn } from "@/test/render-app";

async function signedInAt(path: string) {
  return { ...(await renderSignedIn(path)), user: userEvent.setup() };
}

describe("navigation", () => {
  it("replaces the history entry on every move and uses fixed back arrows", async () => {
    const { user } = await signedInAt("/");
    const depth = window.history.length;
    await user.click(await screen.findByRole("button", { name: "INFO" }));
    expect(window.location.pathname).toBe("/info");
    await user.click(await screen.findByRole("button", { name: "Privacy Policy" }));
    expect(await screen.findByRole("heading", { name: "Privacy Policy" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(window.location.pathname).toBe("/info");
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(window.location.pathname).toBe("/");
    expect(window.history.length).toBe(depth);
  });

  it.each([
    ["SPEED TEST", "/speedtest", "Speed Test"],
    ["SETTINGS", "/settings", "Settings"],
  ])("the %s button opens %s", async (label, path, title) => {
    const { user } = await signedInAt("/");
    await user.click(await screen.findByRole("button", { name: label }));
    expect(window.location.pathname).toBe(path);
    expect(await screen.findByRole("heading", { name: title })).toBeInTheDocument();
  });

  it("keeps the keyboard focus on a control across screens, and brings it back", async () => {
    const { user } = await signedInAt("/");
    const speedTest = await screen.findByRole("button", { name: "SPEED TEST" });
    speedTest.focus();
    await user.keyboard("{Enter}");
    const back = await screen.findByRole("button", { name: "Back" });
    await waitFor(() => expect(back).toHaveFocus());
    await user.keyboard("{Enter}");
    expect(window.location.pathname).toBe("/");
    await waitFor(() => expect(screen.getByRole("button", { name: "SPEED TEST" })).toHaveFocus());
  });

  it("goes back from the licence page to Info whatever came before", async () => {
    const { user } = await signedInAt("/license");
    expect(await screen.findByRole("heading", { name: "License and Agreements" })).toBeVisible();
    expect(screen.getByRole("link", { name: "support@quillnet.app" })).toHaveAttribute(
      "href",
      "mailto:support@quillnet.app",
    );
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(window.location.pathname).toBe("/info");
    expect(await screen.findByRole("button", { name: "License & Agreements" })).toBeVisible();
  });

  it("shows the title bar's backdrop only while the content is scrolled", async () => {
    await signedInAt("/privacy");
    const content = await screen.findByTestId("page-content");
    const backdrop = screen.getByTestId("title-bar-backdrop");
    expect(backdrop).toHaveClass("opacity-0");
    content.scrollTop = 120;
    fireEvent.scroll(content);
    expect(backdrop).toHaveClass("opacity-100");
    content.scrollTop = 0;
    fireEvent.scroll(content);
    expect(backdrop).toHaveClass("opacity-0");
  });
});

describe("Info: share", () => {
  it("copies two lines and shows the toast", async () => {
    const { user, fake } = await signedInAt("/info");
    await user.click(await screen.findByRole("button", { name: "Share Quillnet" }));
    expect(fake.clipboard).toEqual(["Quillnet\nhttps://quillnet.app"]);
    expect(kShareText.split("\n")).toHaveLength(2);
    expect(await screen.findByText("Link copied to clipboard!")).toBeInTheDocument();
  });

  it("says that copying failed when the clipboard fails", async () => {
    const { user, fake } = await signedInAt("/info");
    fake.clipboardError = "clipboard unavailable";
    await user.click(await screen.findByRole("button", { name: "Share Quillnet" }));
    expect(await screen.findByText("Could not copy the link to the clipboard")).toBeInTheDocument();
    // (A toast of an earlier test may still be leaving.)
    await waitFor(() => expect(screen.queryByText("Link copied to clipboard!")).toBeNull());
  });
});

describe("toasts", () => {
  it("keeps only the newer of two toasts", async () => {
    render(<Toaster />);
    act(() => showToast("first"));
    expect(await screen.findByText("first")).toBeInTheDocument();
    act(() => showToast("second"));
    expect(await screen.findByText("second")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("first")).toBeNull());
  });
});

describe("context menu", () => {
  it.each(["a text box", "a button"])("replaces the browser's menu on %s", async (target) => {
    const { user } = await signedInAt("/settings");
    const element =
      target === "a text box"
        ? await screen.findByPlaceholderText("Secondary DNS")
        : await screen.findByRole("button", { name: "save" });
    const shown = fireEvent.contextMenu(element);
    expect(shown).toBe(false); // default prevented
    const item = await screen.findByRole("menuitem", { name: "Quillnet" });
    expect(screen.getAllByRole("menuitem")).toHaveLength(1);
    await user.click(item);
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
  });
});
