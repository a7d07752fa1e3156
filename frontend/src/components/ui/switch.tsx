import * as SwitchPrimitive from "@radix-ui/react-switch";
import type { ComponentProps } from "react";
import { cn } from "@/lib/utils";

// Track 2.5rem by 1.25rem with a 2-px border; accent when on, dimmed when off, fainter disabled.
export function Switch({ className, ...props }: ComponentProps<typeof SwitchPrimitive.Root>) {
  return (
    <SwitchPrimitive.Root
      className={cn(
        "peer inline-flex h-5 w-10 shrink-0 cursor-pointer items-center rounded-full border-2 px-px transition-all focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-primary",
        "data-[state=checked]:border-accent data-[state=unchecked]:border-secondary-foreground data-[state=unchecked]:opacity-60",
        "disabled:cursor-not-allowed disabled:opacity-30!",
        className,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb className="pointer-events-none block size-3.5 rounded-full transition-transform data-[state=checked]:translate-x-5 data-[state=checked]:bg-accent data-[state=unchecked]:translate-x-0 data-[state=unchecked]:bg-secondary-foreground" />
    </SwitchPrimitive.Root>
  );
}
