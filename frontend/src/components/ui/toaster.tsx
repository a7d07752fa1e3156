import { X } from "lucide-react";
import { motion } from "motion/react";
import { Toaster as Sonner, toast } from "sonner";

// The toast area across the top of the window, under the 3.5rem title bar so that a toast (which
// stays while the pointer rests on it) never covers the back arrow; one toast at a time, 5 s each.
// The window is narrow enough for the toaster's small-screen placement, hence both offsets.
const kToastOffset = { top: "4rem", right: "1rem", bottom: "1rem", left: "1rem" };

export function Toaster() {
  return (
    <Sonner
      position="top-center"
      offset={kToastOffset}
      mobileOffset={kToastOffset}
      visibleToasts={1}
      duration={5000}
      swipeDirections={[]}
    />
  );
}

// Shows a toast with the given text, replacing the one on screen.
export function showToast(description: string): void {
  toast.dismiss();
  toast.custom((id) => <ToastPanel id={id} description={description} />);
}

const kSwipeDismissPx = 50;

function ToastPanel({ id, description }: { id: string | number; description: string }) {
  return (
    <motion.div
      role="status"
      drag="x"
      dragConstraints={{ left: 0, right: 0 }}
      dragElastic={{ left: 0, right: 1 }}
      onDragEnd={(_, info) => {
        if (info.offset.x > kSwipeDismissPx) toast.dismiss(id);
      }}
      className="group relative w-full rounded-lg border bg-background py-6 pr-8 pl-6 text-foreground shadow-lg"
    >
      <p className="text-sm opacity-90">{description}</p>
      <button
        type="button"
        aria-label="Close"
        onClick={() => toast.dismiss(id)}
        className="absolute top-2 right-2 cursor-pointer rounded-sm opacity-0 transition-opacity group-hover:opacity-100"
      >
        <X className="size-4" />
      </button>
    </motion.div>
  );
}
