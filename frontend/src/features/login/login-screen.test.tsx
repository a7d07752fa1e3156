import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { type AppOptions, deferred, kFarExpiry, renderApp } from "@/test/render-app";

const me = () => ({ username: "alice", multilogin: "2", expireDate: kFarExpiry });

async function signInScreen(handlers: AppOptions["handlers"] = {}) {
  const app = renderApp({ path: "/login", handlers: { "Data.Me": me, ...handlers } });
  const username = await screen.findByPlaceholderText("Username");
  const password = screen.getByPlaceholderText("Password");
  const submit = screen.getByRole("button", { name: "Login" });
  return { ...app, username, password, submit, user: userEvent.setup() };
}

// The error line that belongs to a box is the next thing after it.
function errorUnder(box: HTMLElement): string | null {
  return box.nextElementSibling?.textContent ?? null;
}

describe("sign-in screen", () => {
  it("shows both validation texts on a blank submit and rechecks each box as it changes", async () => {
    const { username, password, submit, user, fake } = await signInScreen();
    await user.click(submit);
    expect(errorUnder(username)).toBe("Username must not be empty");
    expect(errorUnder(password)).toBe("Password must not be empty");
    expect(fake.callsOf("Data.Login")).toEqual([]);

    await user.type(username, "   ");
    expect(errorUnder(username)).toBe("Username must not be empty");
    await user.type(username, "a");
    await waitFor(() => expect(errorUnder(username)).toBeNull());
    expect(errorUnder(password)).toBe("Password must not be empty");
  });

  it("does not check the boxes before the first submit", async () => {
    const { username, user } = await signInScreen();
    await user.type(username, "a");
    await user.clear(username);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["the provider's message", "Wrong username or password"],
    ["a connection failure", "connection error"],
    ["an unknown failure", "unknown server error"],
  ])("shows %s under the password box and keeps what was typed", async (_, text) => {
    const { username, password, submit, user, fake } = await signInScreen({
      "Data.Login": () => {
        throw text;
      },
    });
    await user.type(username, "  alice ");
    await user.type(password, " secret ");
    await user.click(submit);
    await waitFor(() => expect(errorUnder(password)).toBe(text));
    expect(errorUnder(username)).toBeNull();
    expect(fake.callsOf("Data.Login")).toEqual([["alice", " secret "]]);
    expect(username).toHaveValue("  alice ");
    expect(password).toHaveValue(" secret ");
    expect(submit).toBeEnabled();
    // Focus comes back to the box the reason stands under, not to the page.
    await waitFor(() => expect(password).toHaveFocus());
    expect(window.location.pathname).toBe("/login");
  });

  it("disables the form and shows the spinner while signing in, ignoring another Enter", async () => {
    const login = deferred<string>();
    const { username, password, user, fake } = await signInScreen({
      "Data.Login": () => login.promise,
    });
    await user.type(username, "alice");
    await user.type(password, "pw{Enter}");
    const busy = await screen.findByRole("button", { name: "Signing in" });
    expect(busy).toBeDisabled();
    expect(username).toBeDisabled();
    expect(password).toBeDisabled();
    await user.type(password, "{Enter}");
    expect(fake.callsOf("Data.Login")).toHaveLength(1);

    login.resolve("tok-1");
    expect(await screen.findByText("Home")).toBeInTheDocument();
  });

  it("lands on Home with the user name and remaining time after a sign-in", async () => {
    const expireDate = new Date(Date.now() + (5 * 3600 + 12 * 60 + 30) * 1000).toISOString();
    const { username, password, user, fake } = await signInScreen({
      "Data.Login": () => "tok-1",
      "Data.Me": () => ({ username: "alice", multilogin: "2", expireDate }),
    });
    await user.type(username, "alice");
    await user.type(password, "pw{Enter}");
    expect(await screen.findByTestId("account-username")).toHaveTextContent("alice");
    expect(screen.getByTestId("account-remaining")).toHaveTextContent("5 hours 12 minutes");
    expect(window.location.pathname).toBe("/");
    // The backend holds the new token before Me asks for the account.
    const afterLogin = fake.calls
      .slice(fake.calls.findIndex((c) => c.method === "Login"))
      .map((c) => `${c.object}.${c.method}(${c.args.join(",")})`);
    expect(afterLogin.slice(0, 3)).toEqual([
      "Data.Login(alice,pw)",
      "Data.SetToken(tok-1)",
      "Data.Me()",
    ]);
    await waitFor(() => expect(fake.secret).toBe("tok-1"));
    expect(fake.callsOf("Data.SetToken").at(-1)).toEqual(["tok-1"]);
    expect(localStorage.getItem("QN.Username")).toBe("alice");
    expect(localStorage.getItem("QN.Multilogin")).toBe("2");
    expect(localStorage.getItem("QN.ExpireDate")).toBe(expireDate);
    expect(Object.values(localStorage)).not.toContain("tok-1");
  });

  it("says that the account has expired and keeps no token", async () => {
    const { username, password, user, fake } = await signInScreen({
      "Data.Login": () => "tok-1",
      "Data.Me": () => ({ username: "alice", multilogin: "1", expireDate: "86400" }),
    });
    await user.type(username, "alice");
    await user.type(password, "pw{Enter}");
    await waitFor(() => expect(errorUnder(password)).toBe("This account has expired"));
    expect(password).toHaveFocus();
    expect(screen.getByRole("button", { name: "Login" })).toBeEnabled();
    expect(fake.secret).toBeNull();
    expect(fake.callsOf("Data.SetToken").at(-1)).toEqual([null]);
    expect(password).toHaveValue("pw");
    expect(window.location.pathname).toBe("/login");
  });

  it("leaves the token unset when reading the account fails after the provider accepted", async () => {
    const { username, password, user, fake } = await signInScreen({
      "Data.Login": () => "tok-1",
      "Data.Me": () => {
        throw "connection error";
      },
    });
    await user.type(username, "alice");
    await user.type(password, "pw{Enter}");
    await waitFor(() => expect(errorUnder(password)).toBe("connection error"));
    expect(fake.secret).toBeNull();
    expect(window.location.pathname).toBe("/login");
  });
});
