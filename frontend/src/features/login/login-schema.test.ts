import { loginSchema } from "./login-schema";

describe("loginSchema", () => {
  it("sends the user name trimmed and the password as typed", () => {
    expect(loginSchema.parse({ username: "  alice \t", password: "  " })).toEqual({
      username: "alice",
      password: "  ",
    });
  });

  it.each([
    [{ username: "", password: "x" }, ["Username must not be empty"]],
    [{ username: "   ", password: "x" }, ["Username must not be empty"]],
    [{ username: "a", password: "" }, ["Password must not be empty"]],
    [{ username: "", password: "" }, ["Username must not be empty", "Password must not be empty"]],
  ])("rejects %j", (input, messages) => {
    const result = loginSchema.safeParse(input);
    expect(result.success).toBe(false);
    expect(result.error?.issues.map((i) => i.message)).toEqual(messages);
  });
});
