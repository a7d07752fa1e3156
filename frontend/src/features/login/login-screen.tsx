import { zodResolver } from "@hookform/resolvers/zod";
import { LoaderCircle } from "lucide-react";
import { type ComponentProps, useEffect, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import icon from "@/assets/icon.svg";
import { errorText } from "@/bridge";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useAccount } from "@/stores/account-context";
import { type LoginInput, type LoginValues, loginSchema } from "./login-schema";

export function LoginScreen() {
  const { login } = useAccount();
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  // Counts failed sign-ins: the boxes were disabled while it ran, so focus had fallen to the page.
  const [failures, setFailures] = useState(0);
  const {
    register,
    handleSubmit,
    setError,
    clearErrors,
    setFocus,
    formState: { errors },
  } = useForm<LoginInput, unknown, LoginValues>({
    resolver: zodResolver(loginSchema),
    defaultValues: { username: "", password: "" },
    mode: "onSubmit",
    reValidateMode: "onChange",
  });

  const signIn = async ({ username, password }: LoginValues) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      await login(username, password);
    } catch (e) {
      clearErrors();
      setError("password", { type: "server", message: errorText(e) });
      setFailures((n) => n + 1);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  useEffect(() => {
    if (failures > 0) setFocus("password");
  }, [failures, setFocus]);

  return (
    <form
      noValidate
      onSubmit={(e) => void handleSubmit(signIn)(e)}
      className="mx-auto flex h-full max-w-md flex-col gap-5 px-10"
      aria-label="Sign in"
    >
      <div className="flex flex-1 flex-col items-center justify-center gap-1">
        <img src={icon} alt="" className="mb-4 size-24 rounded-xl" draggable={false} />
        <h1 className="text-xl font-semibold">Welcome!</h1>
        <p className="text-base font-normal">Please login to continue</p>
      </div>
      <div className="flex flex-col gap-2">
        <Field
          placeholder="Username"
          autoComplete="username"
          disabled={running}
          error={errors.username?.message}
          {...register("username")}
        />
        <Field
          type="password"
          placeholder="Password"
          autoComplete="current-password"
          disabled={running}
          error={errors.password?.message}
          {...register("password")}
        />
      </div>
      <Button type="submit" className="w-full" disabled={running} aria-busy={running}>
        {running ? (
          <LoaderCircle aria-label="Signing in" className="size-5 animate-spin" />
        ) : (
          "Login"
        )}
      </Button>
      <div className="flex-1" />
    </form>
  );
}

// A text box with its error line under it.
function Field({ error, ...props }: ComponentProps<typeof Input> & { error?: string }) {
  return (
    <div>
      <Input aria-invalid={error ? true : undefined} {...props} />
      {error && (
        <p role="alert" className="mt-1 text-sm font-medium text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}
