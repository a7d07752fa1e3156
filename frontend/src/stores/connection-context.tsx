import { createContext, type ReactNode, useContext, useSyncExternalStore } from "react";
import type { ConnectionState, ConnectionStore } from "./connection-store";

const ConnectionContext = createContext<ConnectionStore | null>(null);

export function ConnectionProvider({
  store,
  children,
}: {
  store: ConnectionStore;
  children: ReactNode;
}) {
  return <ConnectionContext.Provider value={store}>{children}</ConnectionContext.Provider>;
}

export type Connection = ConnectionState &
  Pick<
    ConnectionStore,
    | "setMode"
    | "setServer"
    | "connect"
    | "disconnect"
    | "update"
    | "setDns"
    | "setSmartConnectISPBased"
    | "setShuffleConfigs"
    | "setStrictMode"
  >;

export function useConnection(): Connection {
  const store = useContext(ConnectionContext);
  if (!store) throw new Error("useConnection outside ConnectionProvider");
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return {
    ...state,
    setMode: store.setMode,
    setServer: store.setServer,
    connect: store.connect,
    disconnect: store.disconnect,
    update: store.update,
    setDns: store.setDns,
    setSmartConnectISPBased: store.setSmartConnectISPBased,
    setShuffleConfigs: store.setShuffleConfigs,
    setStrictMode: store.setStrictMode,
  };
}
