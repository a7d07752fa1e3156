import { MotionGlobalConfig } from "motion";
import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { forgetFocus } from "@/lib/focus-return";
import { disposeStores } from "./live-stores";

afterEach(() => {
  cleanup();
  disposeStores();
  localStorage.clear();
  sessionStorage.clear();
  forgetFocus();
});

// Screens swap at once in tests instead of sliding.
MotionGlobalConfig.skipAnimations = true;

// The stores settle their backend calls on their own; tests wait for what the user would see
// (findBy/waitFor) instead of wrapping every store update in act().
// Testing Library turns the flag on before the tests run, so it is turned off before each one.
beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
});
