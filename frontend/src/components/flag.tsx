import { flagCode } from "@/lib/countries";
import { cn } from "@/lib/utils";

// A server's country as the round 1:1 flag drawing; nothing when `photo` is not a flag emoji of
// the country table.
export function Flag({ photo, className }: { photo: string; className?: string }) {
  const code = flagCode(photo);
  if (code === null) return null;
  return (
    <span
      role="img"
      aria-label={`flag ${code}`}
      data-flag={code}
      className={cn("fi fis shrink-0 rounded-full bg-cover", `fi-${code}`, "size-7", className)}
    />
  );
}
