import { createContext, type ReactNode, useContext, useSyncExternalStore } from "react";
import type { AccountState, AccountStore } from "./account-store";

const AccountContext = createContext<AccountStore | null>(null);

export function AccountProvider({ store, children }: { store: AccountStore; children: ReactNode }) {
  return <AccountContext.Provider value={store}>{children}</AccountContext.Provider>;
}

export type Account = AccountState & Pick<AccountStore, "login" | "logout" | "update">;

export function useAccount(): Account {
  const store = useContext(AccountContext);
  if (!store) throw new Error("useAccount outside AccountProvider");
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { ...state, login: store.login, logout: store.logout, update: store.update };
}
