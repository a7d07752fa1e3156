import type { EventPayload } from "@/bridge";
import { grownScale, kDownloadScale, kUploadScale } from "@/lib/dial";

export const Phase = {
  Idle: 0,
  Starting: 1,
  ClientKnown: 2,
  Downloading: 3,
  Uploading: 4,
  Done: 5,
  Failed: 6,
  Stopped: 7,
} as const;
export type Phase = (typeof Phase)[keyof typeof Phase];

export type ClientInfo = EventPayload<"STClientInfo">;
export type ServerInfo = EventPayload<"STServerInfo">;

// The screen's own state, fresh each time it opens. Rates are kept as the backend reports them,
// in bits per second.
export interface SpeedTestState {
  run: number;
  phase: Phase;
  client: ClientInfo | null;
  server: ServerInfo | null;
  download: number;
  upload: number;
  // Each arc's full scale; it grows in steps when a rate of the run passes it.
  downloadScale: number;
  uploadScale: number;
  // Why the run failed (the backend's error, or a refused Start); null otherwise.
  error: string | null;
}

export const kInitialSpeedTest: SpeedTestState = {
  run: 0,
  phase: Phase.Idle,
  client: null,
  server: null,
  download: 0,
  upload: 0,
  downloadScale: kDownloadScale,
  uploadScale: kUploadScale,
  error: null,
};

export type SpeedTestEvent =
  | { type: "STClientInfo"; payload: ClientInfo }
  | { type: "STServerInfo"; payload: ServerInfo }
  | { type: "STDownloadSpeed"; payload: EventPayload<"STDownloadSpeed"> }
  | { type: "STUploadSpeed"; payload: EventPayload<"STUploadSpeed"> }
  | { type: "STError"; payload: EventPayload<"STError"> };

export type SpeedTestAction =
  | { type: "reset" }
  | { type: "started"; run: number }
  | { type: "startFailed"; error: string }
  | { type: "stopped" }
  | SpeedTestEvent;

export function inProgress(phase: Phase): boolean {
  return phase >= Phase.Starting && phase <= Phase.Uploading;
}

// An event is taken only when it belongs to the stored run and comes in the phase that expects
// it; anything else, late events of a stopped run included, is ignored.
export function speedTestReducer(s: SpeedTestState, a: SpeedTestAction): SpeedTestState {
  switch (a.type) {
    case "reset":
      return { ...kInitialSpeedTest, run: s.run };
    case "started":
      return { ...s, run: a.run, phase: Phase.Starting };
    case "startFailed":
      return { ...s, error: a.error };
    case "stopped":
      return { ...s, phase: Phase.Stopped };
  }
  if (a.payload.counter !== s.run) return s;
  switch (a.type) {
    case "STClientInfo":
      return s.phase === Phase.Starting ? { ...s, client: a.payload, phase: Phase.ClientKnown } : s;
    case "STServerInfo":
      return s.phase === Phase.ClientKnown
        ? { ...s, server: a.payload, phase: Phase.Downloading }
        : s;
    case "STDownloadSpeed":
      if (s.phase !== Phase.Downloading) return s;
      return {
        ...s,
        download: a.payload.value,
        downloadScale: grownScale(s.downloadScale, a.payload.value),
        phase: a.payload.final ? Phase.Uploading : s.phase,
      };
    case "STUploadSpeed":
      if (s.phase !== Phase.Uploading) return s;
      return {
        ...s,
        upload: a.payload.value,
        uploadScale: grownScale(s.uploadScale, a.payload.value),
        phase: a.payload.final ? Phase.Done : s.phase,
      };
    case "STError":
      return inProgress(s.phase) ? { ...s, phase: Phase.Failed, error: a.payload.error } : s;
  }
}
