import { type ListGeometry, listWindow } from "./list-window";

// 100 rows 64 px apart, starting 100 px into content shown 640 px at a time, 6 rows of overscan.
const base: ListGeometry = {
  scrollTop: 0,
  viewport: 640,
  listTop: 100,
  pitch: 64,
  count: 100,
  overscan: 6,
};

describe("listWindow", () => {
  it.each([
    ["at the top, the rows above the list's top count as visible space", {}, [0, 15]],
    ["a row scrolled half out still counts", { scrollTop: 100 + 64 * 20 + 32 }, [14, 37]],
    ["scrolled to the end", { scrollTop: 100 + 64 * 100 - 8 - 640 }, [83, 100]],
    ["past the end (overscroll)", { scrollTop: 100_000 }, [100, 100]],
    ["above the top (overscroll)", { scrollTop: -500 }, [0, 7]],
    ["no overscan", { scrollTop: 100 + 64 * 50, overscan: 0 }, [50, 60]],
    ["a list shorter than the view", { count: 3 }, [0, 3]],
    ["an empty list", { count: 0 }, [0, 0]],
    ["a zero-height view draws only the overscan", { viewport: 0, listTop: 0 }, [0, 6]],
    ["rows not measured yet", { pitch: 0 }, [0, 0]],
  ])("%s", (_, patch, [start, end]) => {
    expect(listWindow({ ...base, ...patch })).toEqual({ start, end });
  });
});
