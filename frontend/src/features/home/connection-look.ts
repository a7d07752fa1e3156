import { type ConnectionState, Mode } from "@/stores/connection-store";

export type DiscColour = "accent" | "success" | "warning" | "destructive" | "secondary" | "none";

export interface ConnectionLook {
  label: string;
  ring: DiscColour;
  disc: DiscColour;
  turning: boolean;
  // In Smart mode a connection counts as made only once the backend has named its server.
  made: boolean;
  // The colour of the texts over the disc: dark on the bright discs, light on the dim idle one.
  ink: "text-background" | "text-foreground";
  // What a click on the disc does, for assistive technology; none while it waits.
  action: "Connect" | "Disconnect" | null;
}

// How the Home controls show a connection state.
export function connectionLook(
  c: Pick<ConnectionState, "state" | "mode" | "smartServer">,
): ConnectionLook {
  const look = discLook(c);
  return {
    ...look,
    ink: look.disc === "secondary" ? "text-foreground" : "text-background",
    action: c.state === "connected" ? "Disconnect" : c.state === "disconnected" ? "Connect" : null,
  };
}

function discLook(
  c: Pick<ConnectionState, "state" | "mode" | "smartServer">,
): Omit<ConnectionLook, "ink" | "action"> {
  const smart = c.mode === Mode.Smart;
  switch (c.state) {
    case "connected":
      return smart && c.smartServer === null
        ? { label: "Connecting", ring: "accent", disc: "accent", turning: true, made: false }
        : { label: "Connected", ring: "success", disc: "success", turning: false, made: true };
    case "connecting":
      return smart
        ? { label: "Connecting", ring: "accent", disc: "accent", turning: true, made: false }
        : { label: "Connecting", ring: "warning", disc: "warning", turning: true, made: false };
    case "disconnecting":
      return {
        label: "Disconnecting",
        ring: "destructive",
        disc: "destructive",
        turning: true,
        made: false,
      };
    case "reconnecting":
      return {
        label: "Reconnecting",
        ring: "secondary",
        disc: "warning",
        turning: true,
        made: false,
      };
    case "disconnected":
      return { label: "Click Here", ring: "none", disc: "secondary", turning: false, made: false };
  }
}
