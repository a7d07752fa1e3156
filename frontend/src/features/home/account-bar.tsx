import { CircleUser } from "lucide-react";
import { useMemo } from "react";
import { remainingTimeText } from "@/lib/remaining-time";
import { useAccount } from "@/stores/account-context";

// The signed-in user and the time left on the account, worked out when the expiry changes.
export function AccountBar() {
  const { username, expireDate } = useAccount();
  const remaining = useMemo(() => remainingTimeText(new Date(), expireDate), [expireDate]);
  return (
    <div className="mx-5 mb-5">
      <div className="flex items-center rounded-sm bg-tertiary p-2">
        <CircleUser className="size-5 shrink-0" aria-hidden />
        <span className="ml-2 truncate text-sm font-light" data-testid="account-username">
          {username}
        </span>
        <span className="flex-1" />
        <span className="flex-1" />
        <span className="text-xs font-light whitespace-nowrap" data-testid="account-remaining">
          {remaining}
        </span>
        <span className="flex-1" />
      </div>
    </div>
  );
}
