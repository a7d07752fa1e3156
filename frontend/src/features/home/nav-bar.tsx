import { Gauge, Info, type LucideIcon, Settings } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useGo } from "@/lib/use-go";

const items: { label: string; icon: LucideIcon; to: string }[] = [
  { label: "INFO", icon: Info, to: "/info" },
  { label: "SPEED TEST", icon: Gauge, to: "/speedtest" },
  { label: "SETTINGS", icon: Settings, to: "/settings" },
];

export function NavBar() {
  const go = useGo();
  return (
    <nav className="mx-5 mb-1.5 grid grid-cols-3 gap-1.5">
      {items.map(({ label, icon: Icon, to }) => (
        <Button key={to} variant="tertiary" size="iconLabel" onClick={() => go(to)}>
          <Icon className="size-7" strokeWidth={1.5} aria-hidden />
          {label}
        </Button>
      ))}
    </nav>
  );
}
