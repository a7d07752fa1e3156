import { useCallback } from "react";
import { useNavigate } from "react-router";

// Every navigation replaces the current history entry: there is no history to go back through.
export function useGo(): (path: string) => void {
  const navigate = useNavigate();
  return useCallback((path: string) => navigate(path, { replace: true }), [navigate]);
}
