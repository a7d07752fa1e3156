import { z } from "zod";

// Records and event payloads that the backend sends to the page.

export const MUser = z.object({
  username: z.string(),
  multilogin: z.string(),
  expireDate: z.string(),
});
export type MUser = z.infer<typeof MUser>;

export const MServer = z.object({
  id: z.string(),
  photo: z.string(),
  title: z.string(),
  operators: z
    .array(z.string())
    .nullable()
    .transform((v) => v ?? []),
});
export type MServer = z.infer<typeof MServer>;

export const MOperator = z.object({ id: z.string(), name: z.string() });
export type MOperator = z.infer<typeof MOperator>;

export const MUpdate = z.object({
  specialEnabled: z.boolean(),
  specialName: z.string(),
  gool: z.boolean(),
});
export type MUpdate = z.infer<typeof MUpdate>;

export const StatsEvent = z.object({
  uploadSpeed: z.number(),
  downloadSpeed: z.number(),
  upload: z.number(),
  download: z.number(),
});
export type StatsEvent = z.infer<typeof StatsEvent>;

export const PingEvent = z.record(z.string(), z.number());
export type PingEvent = z.infer<typeof PingEvent>;

export const SmartServerIdEvent = z.string().nullable().optional();

export const STClientInfo = z.object({ isp: z.string(), ip: z.string(), counter: z.number() });
export const STServerInfo = z.object({
  name: z.string(),
  location: z.string(),
  distance: z.string(),
  ping: z.number(),
  counter: z.number(),
});
export const STSpeed = z.object({ value: z.number(), final: z.boolean(), counter: z.number() });
export const STError = z.object({ error: z.string(), counter: z.number() });

// Every event the backend emits, with the shape of its payload.
export const eventSchemas = {
  stats: StatsEvent,
  ping: PingEvent,
  smartServerId: SmartServerIdEvent,
  STClientInfo,
  STServerInfo,
  STDownloadSpeed: STSpeed,
  STUploadSpeed: STSpeed,
  STError,
} as const;
export type EventName = keyof typeof eventSchemas;
export type EventPayload<E extends EventName> = z.infer<(typeof eventSchemas)[E]>;
