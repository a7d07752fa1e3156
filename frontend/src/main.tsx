import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBridge } from "@/bridge";
import { AccountStore } from "@/stores/account-store";
import { ConnectionStore } from "@/stores/connection-store";
import { App } from "./app";
import "./index.css";

const bridge = createBridge();
const account = new AccountStore(bridge);
const connection = new ConnectionStore(bridge, account);
connection.start();
void account.start();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App bridge={bridge} account={account} connection={connection} />
    </StrictMode>,
  );
}
