import { render } from "@testing-library/react";
import { App } from "@/app";
import { Bridge } from "@/bridge";
import { type FakeHandler, FakeTransport } from "@/bridge/fake";
import { AccountStore } from "@/stores/account-store";
import { ConnectionStore } from "@/stores/connection-store";
import { trackStore } from "./live-stores";

export const kFarExpiry = "2099-01-01T00:00:00Z";

export interface AppOptions {
  path?: string;
  handlers?: Record<string, FakeHandler>;
  // Token in protected storage at start.
  secret?: string | null;
}

// A backend with an empty catalogue whose tunnel calls all succeed.
export const kQuietBackend: Record<string, FakeHandler> = {
  "Data.Update": () => ({ specialEnabled: false, specialName: "Special Servers", gool: false }),
  "Data.GetServers": () => [],
  "Data.GetOperators": () => [],
  "VPNService.Start": () => null,
  "VPNService.Stop": () => null,
  "VPNService.ReadPing": () => null,
};

// The connect sequence's pauses pass at once in screen tests; the store's own tests time them.
const instantSleep = () => Promise.resolve();

// Puts a signed-in account in storage the way an earlier run would have left it.
export function storeAccount(username = "alice", expireDate = kFarExpiry): void {
  localStorage.setItem("QN.Username", username);
  localStorage.setItem("QN.Multilogin", "1");
  localStorage.setItem("QN.ExpireDate", expireDate);
}

// Renders the whole page at `path` against a fake backend and starts the account store.
export function renderApp({ path = "/", handlers = {}, secret = null }: AppOptions = {}) {
  window.history.replaceState(null, "", path);
  const fake = new FakeTransport({ ...kQuietBackend, ...handlers });
  fake.secret = secret;
  const bridge = new Bridge(fake);
  const account = new AccountStore(bridge);
  const connection = new ConnectionStore(bridge, account, { sleep: instantSleep });
  connection.start();
  trackStore(connection);
  const started = account.start();
  const view = render(<App bridge={bridge} account={account} connection={connection} />);
  return { fake, bridge, account, connection, started, ...view };
}

// Renders the page at `path` for a user signed in by an earlier run, once the start-up check ends.
export async function renderSignedIn(path: string, handlers: Record<string, FakeHandler> = {}) {
  storeAccount();
  const app = renderApp({
    path,
    secret: "tok",
    handlers: {
      "Data.Me": () => ({ username: "alice", multilogin: "1", expireDate: "4102444800" }),
      ...handlers,
    },
  });
  await app.started;
  return app;
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
