import { ChevronLeft } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { takeFocus } from "@/lib/focus-return";
import { ScrollContainerContext } from "@/lib/list-window";
import { useGo } from "@/lib/use-go";
import { cn } from "@/lib/utils";

// The frame of every screen but sign-in: a title bar over the content whose blurred background
// fades in once the content is scrolled, and a back arrow to a fixed path.
export function PageFrame({
  path,
  title,
  back,
  children,
}: {
  path: string;
  title: string;
  back?: string;
  children: ReactNode;
}) {
  const [scrolled, setScrolled] = useState(false);
  // Long lists inside draw only the rows this element shows.
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const go = useGo();
  const frame = useRef<HTMLDivElement>(null);
  // The screen's own path, not the location's: a frame sliding out must not take the focus back.
  useEffect(() => {
    if (frame.current) takeFocus(path, frame.current);
  }, [path]);
  return (
    <div ref={frame} className="relative h-full w-full overflow-hidden">
      <header className="absolute inset-x-0 top-0 z-10 flex h-14 items-center justify-center">
        <div
          aria-hidden
          data-testid="title-bar-backdrop"
          className={cn(
            "absolute inset-0 border-b bg-background/70 backdrop-blur-md transition-opacity duration-300",
            scrolled ? "opacity-100" : "opacity-0",
          )}
        />
        {back !== undefined && (
          <button
            type="button"
            aria-label="Back"
            className="absolute top-0 left-0 flex h-14 w-14 cursor-pointer items-center justify-center"
            onClick={() => go(back)}
          >
            <ChevronLeft className="size-7" />
          </button>
        )}
        <h1 tabIndex={-1} className="relative text-lg font-semibold text-primary outline-none">
          {title}
        </h1>
      </header>
      <div
        ref={setScroller}
        data-testid="page-content"
        className="scrollbar-slim h-full overflow-x-hidden overflow-y-auto"
        onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 0)}
      >
        <div className="flex min-h-full flex-col">
          <div className="h-14 shrink-0" />
          <ScrollContainerContext.Provider value={scroller}>
            {children}
          </ScrollContainerContext.Provider>
        </div>
      </div>
    </div>
  );
}
