import { BrowserRouter } from "react-router";
import type { Bridge } from "@/bridge";
import { BridgeProvider } from "@/bridge/context";
import { Toaster } from "@/components/ui/toaster";
import { AppContextMenu } from "@/features/shell/app-context-menu";
import { ConnectFailureToast } from "@/features/shell/connect-failure-toast";
import { ScreenArea } from "@/features/shell/screen-area";
import { AccountProvider } from "@/stores/account-context";
import type { AccountStore } from "@/stores/account-store";
import { ConnectionProvider } from "@/stores/connection-context";
import type { ConnectionStore } from "@/stores/connection-store";

export interface AppStores {
  bridge: Bridge;
  account: AccountStore;
  connection: ConnectionStore;
}

// The page from the outside in: account store, connection store, context-menu area, then the
// dark container with the screen area and the toast area.
export function App({ bridge, account, connection }: AppStores) {
  return (
    <BrowserRouter>
      <BridgeProvider bridge={bridge}>
        <AccountProvider store={account}>
          <ConnectionProvider store={connection}>
            <AppContextMenu>
              <div className="dark h-full min-h-screen bg-background text-foreground">
                <ScreenArea />
                <Toaster />
                <ConnectFailureToast store={connection} />
              </div>
            </AppContextMenu>
          </ConnectionProvider>
        </AccountProvider>
      </BridgeProvider>
    </BrowserRouter>
  );
}
