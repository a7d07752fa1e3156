import { useCallback } from "react";
import { useLocation, useNavigate } from "react-router";
import { noteFocusLeaving } from "./focus-return";

// Every navigation replaces the current history entry: there is no history to go back through.
export function useGo(): (path: string) => void {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  return useCallback(
    (path: string) => {
      noteFocusLeaving(pathname);
      navigate(path, { replace: true });
    },
    [navigate, pathname],
  );
}
