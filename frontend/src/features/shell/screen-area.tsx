import { AnimatePresence, motion } from "motion/react";
import { useEffect } from "react";
import { useLocation } from "react-router";
import { PageFrame } from "@/components/page-frame";
import { useGo } from "@/lib/use-go";
import { useAccount } from "@/stores/account-context";
import { routes } from "./routes";

// Shows the screen of the current path through the sign-in guard. Framed screens slide: the new
// one in from the right, the old one out to the left.
export function ScreenArea() {
  const { pathname } = useLocation();
  const { ready, isAuthenticated } = useAccount();
  const go = useGo();
  const route = routes[pathname];
  const allowed = route !== undefined && ready && route.needsSignIn === isAuthenticated;

  useEffect(() => {
    if (route && ready && !allowed) go(route.needsSignIn ? "/login" : "/");
  }, [route, ready, allowed, go]);

  if (!route || !allowed) return null;
  const Screen = route.screen;
  if (route.title === undefined) return <Screen />;
  return (
    <div className="relative h-full w-full overflow-hidden">
      <AnimatePresence initial={false}>
        <motion.div
          key={pathname}
          className="absolute inset-0"
          initial={{ x: "100%" }}
          animate={{ x: 0 }}
          exit={{ x: "-100%" }}
          transition={{ duration: 0.2 }}
        >
          <PageFrame path={pathname} title={route.title} back={route.back}>
            <Screen />
          </PageFrame>
        </motion.div>
      </AnimatePresence>
    </div>
  );
}
