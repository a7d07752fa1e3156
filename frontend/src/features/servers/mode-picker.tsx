import { Atom, Brain, Hand, type LucideIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Mode } from "@/stores/connection-store";
import { useConnection } from "@/stores/connection-context";

const kModes: { label: string; icon: LucideIcon; mode: number }[] = [
  { label: "Manual", icon: Hand, mode: Mode.Manual },
  { label: "Smart", icon: Brain, mode: Mode.Smart },
  { label: "Special", icon: Atom, mode: Mode.Special },
];

export function ModePicker() {
  const { mode, setMode } = useConnection();
  return (
    <div className="relative mx-5 grid grid-cols-3 gap-1.5">
      {kModes.map(({ label, icon: Icon, mode: m }) => (
        <Button
          key={label}
          variant={mode === m ? "primary" : "secondary"}
          aria-pressed={mode === m}
          onClick={() => void setMode(m)}
        >
          <Icon className="size-5" aria-hidden />
          {label}
        </Button>
      ))}
    </div>
  );
}
