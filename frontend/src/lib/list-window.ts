import { createContext, type RefObject, useContext, useLayoutEffect, useState } from "react";

// The element that scrolls a screen's content; null where the window itself scrolls.
export const ScrollContainerContext = createContext<HTMLElement | null>(null);

export interface ListWindow {
  // Rows [start, end) of the list.
  start: number;
  end: number;
}

export interface ListGeometry {
  // Scroll offset of the container and the height it shows.
  scrollTop: number;
  viewport: number;
  // Where the list's first row starts within the container's scrolled content.
  listTop: number;
  // Distance from one row's top to the next one's.
  pitch: number;
  count: number;
  // Rows drawn beyond each edge of the visible area, so that a small scroll or a Tab to the next
  // row finds it already there.
  overscan: number;
}

// The rows of a list of equal rows that are in view or within `overscan` rows of it.
export function listWindow(g: ListGeometry): ListWindow {
  if (g.count <= 0 || g.pitch <= 0) return { start: 0, end: 0 };
  const top = g.scrollTop - g.listTop;
  const first = Math.floor(top / g.pitch) - g.overscan;
  const last = Math.ceil((top + Math.max(g.viewport, 0)) / g.pitch) + g.overscan;
  const start = Math.min(Math.max(first, 0), g.count);
  return { start, end: Math.min(Math.max(last, start), g.count) };
}

// Tracks which rows of `list` are in view of the screen's scroll container. The state changes only
// when the window moves by a row, so scrolling within a row renders nothing.
export function useListWindow(
  list: RefObject<HTMLElement | null>,
  count: number,
  pitch: number,
  overscan: number,
): ListWindow {
  const scroller = useContext(ScrollContainerContext);
  const [range, setRange] = useState<ListWindow>(() =>
    listWindow({ scrollTop: 0, viewport: window.innerHeight, listTop: 0, pitch, count, overscan }),
  );

  useLayoutEffect(() => {
    const measure = () => {
      const el = list.current;
      if (!el) return;
      const top = el.getBoundingClientRect().top;
      let scrollTop: number;
      let viewport: number;
      let listTop: number;
      if (scroller) {
        scrollTop = scroller.scrollTop;
        viewport = scroller.clientHeight;
        listTop = top - scroller.getBoundingClientRect().top + scrollTop;
      } else {
        scrollTop = window.scrollY;
        viewport = window.innerHeight;
        listTop = top + scrollTop;
      }
      // Not laid out (yet): the list cannot show more than the window.
      if (viewport <= 0) viewport = window.innerHeight;
      const next = listWindow({ scrollTop, viewport, listTop, pitch, count, overscan });
      setRange((prev) => (prev.start === next.start && prev.end === next.end ? prev : next));
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    if (scroller) resize?.observe(scroller);
    return () => {
      target.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
      resize?.disconnect();
    };
  }, [list, scroller, count, pitch, overscan]);

  return range;
}

// Pixels in one rem of the page, for rows sized in rem.
export function remPixels(): number {
  const size = Number.parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(size) && size > 0 ? size : 16;
}
