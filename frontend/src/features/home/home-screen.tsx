import { ModePicker } from "@/features/servers/mode-picker";
import { ServerCard } from "@/features/servers/server-card";
import { AccountBar } from "./account-bar";
import { ConnectDisc } from "./connect-disc";
import { ElapsedTimeRow, StateLabel, TrafficRateRow } from "./connection-status";
import { NavBar } from "./nav-bar";
import { UpdateServersButton } from "./update-servers-button";

// The Home column over the connect disc, which lies behind everything and is clipped at the
// window's bottom edge.
export function HomeScreen() {
  return (
    // Clipped, not hidden: a hidden overflow can still be scrolled, and focusing the disc, which
    // reaches far below the window, scrolled the column up out of sight.
    <div className="relative flex flex-1 flex-col overflow-clip">
      <ConnectDisc />
      <ModePicker />
      <ServerCard />
      <UpdateServersButton />
      <div className="flex-1" />
      <ElapsedTimeRow />
      <StateLabel />
      <TrafficRateRow />
      <div className="relative">
        <NavBar />
        <AccountBar />
      </div>
    </div>
  );
}
