import { AccountBar } from "./account-bar";
import { NavBar } from "./nav-bar";

// The Home column. The connection controls (connect disc, update button, elapsed time, state
// label, rate row), the mode picker and the server card fill the marked places.
export function HomeScreen() {
  return (
    <div className="relative flex flex-1 flex-col">
      <div data-slot="mode-picker" />
      <div data-slot="server-card" />
      <div data-slot="update-servers" />
      <div className="flex-1" />
      <div data-slot="elapsed-time" />
      <div data-slot="state-label" />
      <div data-slot="traffic-rates" />
      <NavBar />
      <AccountBar />
    </div>
  );
}
