import { Toaster as Sonner, toast } from "sonner";

// The toast area across the top of the window; one toast at a time, 5 s each.
export function Toaster() {
  return (
    <Sonner
      position="top-center"
      offset="1rem"
      visibleToasts={1}
      duration={5000}
      closeButton
      swipeDirections={["right"]}
      toastOptions={{
        classNames: {
          toast:
            "!bg-background !text-foreground !border !border-border !shadow-lg !rounded-lg !py-6 !pl-6 !pr-8",
          description: "!text-sm !opacity-90",
          title: "!text-sm !font-normal !opacity-90",
          closeButton: "!bg-background !text-foreground !border-border !left-auto !right-0 !translate-x-1/3",
        },
      }}
    />
  );
}

// Shows a toast with the given text, replacing the one on screen.
export function showToast(description: string): void {
  toast.dismiss();
  toast(description);
}
