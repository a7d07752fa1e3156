// Keyboard focus across screens. A screen change removes the control that had the focus, which
// would leave it on the page body: the new screen takes it instead, on the control that the user
// left it from (coming back) or on its back arrow or title (going forward).

// The name of the control that had the focus when each path was left.
const left = new Map<string, string>();
let moved = false;

const nameOf = (el: Element) => el.getAttribute("aria-label") ?? el.textContent?.trim() ?? "";

// Called just before the page goes to another path.
export function noteFocusLeaving(path: string): void {
  moved = true;
  const el = document.activeElement;
  if (el instanceof HTMLElement && el !== document.body && nameOf(el) !== "") {
    left.set(path, nameOf(el));
  } else {
    left.delete(path);
  }
}

// Called when the screen of `path` has been drawn inside `root`. Does nothing on the page's first
// screen, and nothing when the focus already lies inside the new screen.
export function takeFocus(path: string, root: HTMLElement): void {
  if (!moved || root.contains(document.activeElement)) return;
  const name = left.get(path);
  const controls = [...root.querySelectorAll<HTMLElement>("button, a[href], input")];
  const target =
    (name !== undefined && controls.find((el) => nameOf(el) === name)) ||
    root.querySelector<HTMLElement>('button[aria-label="Back"]') ||
    root.querySelector<HTMLElement>("h1");
  target?.focus({ preventScroll: true });
}

// A fresh page: nothing left, no screen change yet (each test renders the page anew).
export function forgetFocus(): void {
  left.clear();
  moved = false;
}
