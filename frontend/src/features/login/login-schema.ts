import { z } from "zod";

// The user name is sent trimmed; the password exactly as typed.
export const loginSchema = z.object({
  username: z.string().trim().min(1, "Username must not be empty"),
  password: z.string().min(1, "Password must not be empty"),
});

export type LoginInput = z.input<typeof loginSchema>;
export type LoginValues = z.output<typeof loginSchema>;
