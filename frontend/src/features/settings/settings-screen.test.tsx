import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderSignedIn } from "@/test/render-app";

async function openSettings() {
  const app = await renderSignedIn("/settings");
  await screen.findByText("Settings");
  return {
    ...app,
    user: userEvent.setup(),
    primary: screen.getByPlaceholderText("Primary DNS (Required)"),
    secondary: screen.getByPlaceholderText("Secondary DNS"),
    save: screen.getByRole("button", { name: "save" }),
    reset: screen.getByRole("button", { name: "reset" }),
  };
}

describe("Settings: DNS", () => {
  it("shows the defaults with reset disabled, and enables reset as soon as a field changes", async () => {
    const { primary, secondary, save, reset, user } = await openSettings();
    expect(primary).toHaveValue("1.1.1.1");
    expect(secondary).toHaveValue("8.8.8.8");
    expect(reset).toBeDisabled();
    expect(save).toBeEnabled();
    await user.type(secondary, "x");
    expect(reset).toBeEnabled();
    expect(save).toBeDisabled();
    expect(localStorage.getItem("QN.DNS")).toBeNull();
  });

  it("saves a one-entry list when the secondary field is empty, with the toast", async () => {
    const { primary, secondary, save, user, connection } = await openSettings();
    await user.clear(primary);
    await user.type(primary, "9.9.9.9");
    await user.clear(secondary);
    await user.click(save);
    expect(localStorage.getItem("QN.DNS")).toBe("9.9.9.9");
    expect(connection.getState().dns).toEqual(["9.9.9.9"]);
    expect(await screen.findByText("DNS servers have been saved")).toBeInTheDocument();
    expect(secondary).toHaveValue("");
  });

  it("saves both servers and resets to the defaults without a toast", async () => {
    const { primary, secondary, save, reset, user, connection } = await openSettings();
    await user.clear(primary);
    await user.type(primary, "9.9.9.9");
    await user.clear(secondary);
    await user.type(secondary, "149.112.112.112");
    await user.click(save);
    expect(localStorage.getItem("QN.DNS")).toBe("9.9.9.9,149.112.112.112");
    await screen.findByText("DNS servers have been saved");

    await user.click(reset);
    expect(localStorage.getItem("QN.DNS")).toBe("1.1.1.1,8.8.8.8");
    expect(connection.getState().dns).toEqual(["1.1.1.1", "8.8.8.8"]);
    expect(primary).toHaveValue("1.1.1.1");
    expect(secondary).toHaveValue("8.8.8.8");
    expect(reset).toBeDisabled();
  });

  const notIPv4 = "Not an IPv4 address (for example 1.1.1.1)";
  it.each([
    ["01.1.1.1", "", notIPv4, ""],
    ["256.1.1.1", "", notIPv4, ""],
    ["1.1.1", "", notIPv4, ""],
    ["1.1.1.1 ", "", notIPv4, ""],
    ["2606:4700:4700::1111", "", notIPv4, ""],
    ["", "8.8.8.8", "A primary DNS server is required", ""],
    ["1.1.1.1", "8.8.8", "", notIPv4],
  ])(
    "keeps save disabled for primary %j and secondary %j and says why under the field",
    async (p, s, primaryReason, secondaryReason) => {
      const { primary, secondary, save, user } = await openSettings();
      await user.clear(primary);
      if (p) await user.type(primary, p);
      await user.clear(secondary);
      if (s) await user.type(secondary, s);
      expect(save).toBeDisabled();
      expect(primary).toHaveAccessibleDescription(primaryReason);
      expect(secondary).toHaveAccessibleDescription(secondaryReason);
      if (primaryReason) expect(screen.getByText(primaryReason)).toBeVisible();
      // Mending the text takes the reason away.
      await user.clear(primary);
      await user.type(primary, "9.9.9.9");
      await user.clear(secondary);
      expect(primary).toHaveAccessibleDescription("");
      expect(screen.queryByText(notIPv4)).toBeNull();
      expect(save).toBeEnabled();
    },
  );

  it("shows a stored one-entry list with an empty secondary field", async () => {
    localStorage.setItem("QN.DNS", "9.9.9.9");
    const { primary, secondary } = await openSettings();
    expect(primary).toHaveValue("9.9.9.9");
    expect(secondary).toHaveValue("");
  });
});

describe("Settings: switches", () => {
  it("writes the defaults at first start and stores each toggle", async () => {
    const { user } = await openSettings();
    expect(localStorage.getItem("QN.ISPBased")).toBe("true");
    expect(localStorage.getItem("QN.Shuffle")).toBe("false");
    expect(localStorage.getItem("QN.StrictMode")).toBe("false");
    await user.click(screen.getByRole("switch", { name: "Strict Routing" }));
    expect(localStorage.getItem("QN.StrictMode")).toBe("true");
    await user.click(screen.getByRole("switch", { name: "Shuffle" }));
    expect(localStorage.getItem("QN.Shuffle")).toBe("true");
  });

  it("disables Shuffle while ISP-based selection is off", async () => {
    localStorage.setItem("QN.ISPBased", "TRUE"); // only exactly "true" reads as true
    localStorage.setItem("QN.Shuffle", "true");
    const { user } = await openSettings();
    const isp = screen.getByRole("switch", { name: "Smart Connect ISP Based" });
    const shuffle = screen.getByRole("switch", { name: "Shuffle" });
    expect(isp).not.toBeChecked();
    expect(shuffle).toBeDisabled();
    await user.click(shuffle);
    expect(shuffle).toBeChecked();
    expect(localStorage.getItem("QN.Shuffle")).toBe("true");

    await user.click(isp);
    expect(localStorage.getItem("QN.ISPBased")).toBe("true");
    expect(shuffle).toBeEnabled();
    await user.click(shuffle);
    expect(localStorage.getItem("QN.Shuffle")).toBe("false");
  });
});

describe("Settings: logout", () => {
  it("asks first; staying keeps the user, confirming signs out to the sign-in screen", async () => {
    const { user, fake } = await openSettings();
    await user.click(screen.getByRole("button", { name: "Logout" }));
    let dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Logout?")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "Stay Logged-in" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(window.location.pathname).toBe("/settings");

    await user.click(screen.getByRole("button", { name: "Logout" }));
    dialog = await screen.findByRole("dialog");
    await user.click(within(dialog).getByRole("button", { name: "Logout" }));
    expect(await screen.findByPlaceholderText("Username")).toBeInTheDocument();
    expect(window.location.pathname).toBe("/login");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    await waitFor(() => expect(fake.secret).toBeNull());
    expect(fake.callsOf("Data.SetToken").at(-1)).toEqual([null]);
    expect(localStorage.getItem("QN.Username")).toBeNull();
  });
});
