import { screen, waitFor } from "@testing-library/react";
import { kFarExpiry, renderApp, storeAccount } from "@/test/render-app";

const fail = (text: string) => () => {
  throw text;
};

describe("account start-up", () => {
  it('signs out on "invalid token" and lands on the sign-in screen', async () => {
    storeAccount();
    const { fake, started } = renderApp({
      path: "/settings",
      secret: "tok-old",
      handlers: { "Data.Me": fail("invalid token") },
    });
    await started;
    expect(await screen.findByPlaceholderText("Username")).toBeInTheDocument();
    expect(window.location.pathname).toBe("/login");
    expect(fake.secret).toBeNull();
    expect(fake.callsOf("Data.SetToken")).toEqual([["tok-old"], [null]]);
    for (const key of ["QN.Username", "QN.Multilogin", "QN.ExpireDate"]) {
      expect(localStorage.getItem(key)).toBeNull();
    }
  });

  it.each(["connection error", "unknown server error", "Account suspended"])(
    'keeps the stored account when the check fails with "%s"',
    async (text) => {
      storeAccount("alice");
      const { fake, started } = renderApp({
        path: "/",
        secret: "tok-old",
        handlers: { "Data.Me": fail(text) },
      });
      await started;
      expect(await screen.findByTestId("account-username")).toHaveTextContent("alice");
      expect(window.location.pathname).toBe("/");
      expect(fake.secret).toBe("tok-old");
      expect(localStorage.getItem("QN.ExpireDate")).toBe(kFarExpiry);
      expect(screen.queryByRole("alert")).toBeNull();
    },
  );

  it("refreshes the account from the provider at start", async () => {
    storeAccount("old-name");
    const { started } = renderApp({
      secret: "tok",
      handlers: {
        "Data.Me": () => ({ username: "alice", multilogin: "3", expireDate: "4102444800" }),
      },
    });
    await started;
    expect(await screen.findByTestId("account-username")).toHaveTextContent("alice");
    expect(localStorage.getItem("QN.Multilogin")).toBe("3");
    expect(localStorage.getItem("QN.ExpireDate")).toBe("4102444800");
  });

  it('moves a clear "QN.Token" into protected storage and signs in with it', async () => {
    storeAccount("alice");
    localStorage.setItem("QN.Token", "tok-clear");
    const { fake, started } = renderApp({
      path: "/",
      secret: "tok-stale",
      handlers: { "Data.Me": fail("connection error") },
    });
    await started;
    expect(await screen.findByTestId("account-username")).toHaveTextContent("alice");
    expect(localStorage.getItem("QN.Token")).toBeNull();
    expect(fake.secret).toBe("tok-clear");
    expect(fake.callsOf("Data.SetToken")[0]).toEqual(["tok-clear"]);
  });

  it('keeps "QN.Token" for the next start when protected storage refuses it', async () => {
    storeAccount("alice");
    localStorage.setItem("QN.Token", "tok-clear");
    const { fake, started } = renderApp({
      handlers: { "Data.Me": fail("connection error"), "Secrets.Store": fail("no secret service") },
    });
    await started;
    expect(await screen.findByTestId("account-username")).toHaveTextContent("alice");
    expect(localStorage.getItem("QN.Token")).toBe("tok-clear");
    expect(fake.callsOf("Data.SetToken")[0]).toEqual(["tok-clear"]);
  });

  it("starts signed out when protected storage cannot be read", async () => {
    storeAccount("alice");
    const { started } = renderApp({
      handlers: { "Data.Me": fail("connection error"), "Secrets.Load": fail("locked") },
    });
    await started;
    expect(await screen.findByPlaceholderText("Username")).toBeInTheDocument();
  });
});

describe("route guard", () => {
  it.each([
    ["/", "/login"],
    ["/settings", "/login"],
    ["/license", "/login"],
  ])("sends a signed-out user from %s to %s", async (path, to) => {
    renderApp({ path, handlers: { "Data.Me": fail("invalid token") } });
    expect(await screen.findByPlaceholderText("Username")).toBeInTheDocument();
    expect(window.location.pathname).toBe(to);
  });

  it("sends a signed-in user from /login to Home", async () => {
    storeAccount();
    renderApp({ path: "/login", secret: "tok", handlers: { "Data.Me": fail("connection error") } });
    expect(await screen.findByText("Home")).toBeInTheDocument();
    expect(window.location.pathname).toBe("/");
  });

  it("keeps a signed-in user out when the stored expiry has passed", async () => {
    storeAccount("alice", "2001-01-01");
    renderApp({ path: "/", secret: "tok", handlers: { "Data.Me": fail("connection error") } });
    expect(await screen.findByPlaceholderText("Username")).toBeInTheDocument();
  });

  it("shows nothing for a path that is not a screen", async () => {
    storeAccount();
    const { started, container } = renderApp({
      path: "/nowhere",
      secret: "tok",
      handlers: { "Data.Me": fail("connection error") },
    });
    await started;
    await waitFor(() => expect(window.location.pathname).toBe("/nowhere"));
    expect(container.querySelector("h1")).toBeNull();
    expect(screen.queryByPlaceholderText("Username")).toBeNull();
  });
});
