import { type Bridge, errorText } from "@/bridge";
import { parseExpiry } from "@/lib/expiry";
import { readText, writeText } from "@/lib/storage";

export const kUsernameKey = "QN.Username";
export const kMultiloginKey = "QN.Multilogin";
export const kExpireDateKey = "QN.ExpireDate";
// Where an earlier version kept the access token in the clear; moved out once at start.
export const kLegacyTokenKey = "QN.Token";
export const kExpiredText = "This account has expired";

export interface AccountState {
  // False until the stored token has been read from protected storage.
  ready: boolean;
  token: string | null;
  username: string | null;
  multilogin: string | null;
  expireText: string | null;
  expireDate: Date | null;
  isAuthenticated: boolean;
}

type Fields = Pick<AccountState, "token" | "username" | "multilogin" | "expireText">;

// The signed-in account. The token lives only in the shell's protected storage and in the
// backend's copy; the other fields persist in web storage under "QN." keys.
export class AccountStore {
  private state: AccountState;
  private readonly listeners = new Set<() => void>();
  // Token writes to protected storage and the backend run one after another, in order.
  private tokenWrites: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly bridge: Bridge,
    private readonly now: () => Date = () => new Date(),
  ) {
    const expireText = readText(kExpireDateKey);
    this.state = {
      ready: false,
      token: null,
      username: readText(kUsernameKey),
      multilogin: readText(kMultiloginKey),
      expireText,
      expireDate: parseExpiry(expireText),
      isAuthenticated: false,
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): AccountState => this.state;

  // Reads the stored token (moving a clear one out of web storage first), then checks it with
  // the provider. Only "invalid token" signs the user out; other failures keep the stored account.
  async start(): Promise<void> {
    const token = await this.loadToken();
    this.state = { ...this.state, ready: true, token };
    this.state.isAuthenticated = this.authenticated(this.state);
    this.emit();
    await this.writeToken(() => this.bridge.Data.SetToken(token)).catch((e) =>
      console.log(`account: handing the token to the backend failed: ${errorText(e)}`),
    );
    try {
      await this.update();
    } catch (e) {
      if (errorText(e) === "invalid token") await this.logout();
    }
  }

  // Signs in; fails with the text of the failing call, leaving `token` unset. An account whose
  // expiry has passed fails too, and its token is neither kept nor left with the backend.
  login = async (username: string, password: string): Promise<void> => {
    const token = await this.bridge.Data.Login(username, password);
    await this.writeToken(() => this.bridge.Data.SetToken(token));
    await this.update();
    if (!this.authenticated({ ...this.state, token })) {
      await this.writeToken(() => this.bridge.Data.SetToken(null));
      throw kExpiredText;
    }
    this.set({ token });
  };

  logout = async (): Promise<void> => {
    this.set({ multilogin: null });
    this.set({ username: null });
    this.set({ expireText: null });
    this.set({ token: null });
    await this.tokenWrites;
  };

  update = async (): Promise<void> => {
    const user = await this.bridge.Data.Me();
    this.set({ username: user.username, multilogin: user.multilogin, expireText: user.expireDate });
  };

  private async loadToken(): Promise<string | null> {
    const clear = localStorage.getItem(kLegacyTokenKey);
    if (clear !== null) {
      try {
        await this.bridge.Secrets.Store(clear);
        localStorage.removeItem(kLegacyTokenKey);
      } catch (e) {
        // Kept where it was so that the next start can try again; the session still uses it.
        console.log(
          `account: moving the stored token to protected storage failed: ${errorText(e)}`,
        );
      }
      return clear;
    }
    try {
      return await this.bridge.Secrets.Load();
    } catch (e) {
      console.log(`account: reading the token from protected storage failed: ${errorText(e)}`);
      return null;
    }
  }

  private set(change: Partial<Fields>): void {
    const before = this.state;
    const next: AccountState = { ...before, ...change };
    if (next.expireText !== before.expireText) next.expireDate = parseExpiry(next.expireText);
    if (next.token !== before.token || next.expireText !== before.expireText) {
      next.isAuthenticated = this.authenticated(next);
    }
    this.state = next;
    if (next.username !== before.username) writeText(kUsernameKey, next.username);
    if (next.multilogin !== before.multilogin) writeText(kMultiloginKey, next.multilogin);
    if (next.expireText !== before.expireText) writeText(kExpireDateKey, next.expireText);
    if (next.token !== before.token) this.persistToken(next.token);
    this.emit();
  }

  // Worked out only when the token or the expiry changes, not as time passes.
  private authenticated(s: AccountState): boolean {
    return s.token !== null && s.expireDate !== null && !(this.now() >= s.expireDate);
  }

  private persistToken(token: string | null): void {
    const store = () =>
      token === null ? this.bridge.Secrets.Clear() : this.bridge.Secrets.Store(token);
    this.writeToken(store).catch((e) =>
      console.log(`account: saving the token to protected storage failed: ${errorText(e)}`),
    );
    this.writeToken(() => this.bridge.Data.SetToken(token)).catch((e) =>
      console.log(`account: handing the token to the backend failed: ${errorText(e)}`),
    );
  }

  private writeToken<T>(write: () => Promise<T>): Promise<T> {
    const result = this.tokenWrites.then(write);
    this.tokenWrites = result.catch(() => undefined);
    return result;
  }

  private emit(): void {
    for (const l of [...this.listeners]) l();
  }
}
