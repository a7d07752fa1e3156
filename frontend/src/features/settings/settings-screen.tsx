import { LogOut } from "lucide-react";
import { type ReactNode, useId, useState } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { showToast } from "@/components/ui/toaster";
import { isIPv4 } from "@/lib/ipv4";
import { cn } from "@/lib/utils";
import { useAccount } from "@/stores/account-context";
import { kDefaultDns } from "@/stores/connection-store";
import { useConnection } from "@/stores/connection-context";

export function SettingsScreen() {
  const connection = useConnection();
  // Switches start from the store when the screen opens and are not redrawn from it afterwards.
  const [initial] = useState(() => ({
    ispBased: connection.smartConnectISPBased,
    shuffle: connection.shuffleConfigs,
    strict: connection.strictMode,
  }));
  const shuffleEnabled = connection.smartConnectISPBased;

  return (
    <div className="flex flex-col gap-3 p-5">
      <Card>
        <SwitchRow
          title="Smart Connect ISP Based"
          defaultChecked={initial.ispBased}
          onCheckedChange={connection.setSmartConnectISPBased}
        />
        <Description>
          If turned on, we'll check your internet service provider to choose the best servers
          according to that ISP.
        </Description>
        <div className="mt-4 flex flex-col gap-2">
          <SwitchRow
            title="Shuffle"
            defaultChecked={initial.shuffle}
            disabled={!shuffleEnabled}
            onCheckedChange={connection.setShuffleConfigs}
          />
          <Description className={cn(!shuffleEnabled && "opacity-60")}>
            Enable this options to randomly select 5 servers to test. If disabled, we'll check every
            server. <br /> If you have a slow internet connection, this option can be useful.
          </Description>
        </div>
      </Card>
      <Card>
        <SwitchRow
          title="Strict Routing"
          defaultChecked={initial.strict}
          onCheckedChange={connection.setStrictMode}
        />
        <Description>
          This option prevents some cases of DNS leak, but may interfere with your virtual machines.
        </Description>
      </Card>
      <DnsCard dns={connection.dns} setDns={connection.setDns} />
      <div className="mx-auto h-px w-3/5 rounded-full bg-secondary/60" role="separator" />
      <LogoutButton />
    </div>
  );
}

function DnsCard({ dns, setDns }: { dns: string[]; setDns: (dns: string[]) => void }) {
  const [primary, setPrimary] = useState(dns[0] ?? "");
  const [secondary, setSecondary] = useState(dns[1] ?? "");
  // The fields follow the stored list whenever it changes (a save or a reset).
  const [shownDns, setShownDns] = useState(dns);
  if (shownDns !== dns) {
    setShownDns(dns);
    setPrimary(dns[0] ?? "");
    setSecondary(dns[1] ?? "");
  }

  const valid = isIPv4(primary) && (secondary === "" || isIPv4(secondary));
  const changed = primary !== kDefaultDns[0] || secondary !== kDefaultDns[1];

  const save = () => {
    if (!valid) return;
    setDns(secondary === "" ? [primary] : [primary, secondary]);
    showToast("DNS servers have been saved");
  };

  return (
    <Card>
      <div className="flex items-center">
        <Heading>DNS</Heading>
        <Button
          variant="link"
          className="ml-2 h-8 px-2"
          disabled={!changed}
          onClick={() => setDns([...kDefaultDns])}
        >
          reset
        </Button>
        <span className="flex-1" />
        <Button variant="link" className="h-8 px-2" disabled={!valid} onClick={save}>
          save
        </Button>
      </div>
      <div className="flex flex-col gap-1">
        <DnsField
          placeholder="Primary DNS (Required)"
          label="Primary DNS"
          value={primary}
          error={primary === "" ? kPrimaryRequiredText : dnsFieldError(primary)}
          onChange={setPrimary}
        />
        <DnsField
          placeholder="Secondary DNS"
          label="Secondary DNS"
          value={secondary}
          error={dnsFieldError(secondary)}
          onChange={setSecondary}
        />
      </div>
    </Card>
  );
}

export const kPrimaryRequiredText = "A primary DNS server is required";
export const kNotIPv4Text = "Not an IPv4 address (for example 1.1.1.1)";

// Why a DNS field's text cannot be saved; an empty text is left to the caller.
function dnsFieldError(text: string): string | null {
  return text === "" || isIPv4(text) ? null : kNotIPv4Text;
}

// A DNS text box with the reason it cannot be saved under it.
function DnsField({
  label,
  placeholder,
  value,
  error,
  onChange,
}: {
  label: string;
  placeholder: string;
  value: string;
  error: string | null;
  onChange: (value: string) => void;
}) {
  const errorId = useId();
  return (
    <div>
      <Input
        className="bg-transparent"
        placeholder={placeholder}
        aria-label={label}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? errorId : undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {error && (
        <p id={errorId} className="mt-1 text-sm font-medium text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}

function LogoutButton() {
  const { logout } = useAccount();
  return (
    <Dialog>
      <DialogTrigger asChild>
        <Button variant="secondary" className="relative w-full">
          <LogOut className="absolute left-4 size-5" aria-hidden />
          Logout
        </Button>
      </DialogTrigger>
      <DialogContent>
        <div className="flex flex-col gap-2">
          <DialogTitle>Logout?</DialogTitle>
          <DialogDescription>Are you sure you want to log out of this account?</DialogDescription>
        </div>
        <div className="flex flex-col gap-2">
          <DialogClose asChild>
            <Button variant="primary">Stay Logged-in</Button>
          </DialogClose>
          <DialogClose asChild>
            <Button variant="borderless" onClick={() => void logout()}>
              Logout
            </Button>
          </DialogClose>
        </div>
      </DialogContent>
    </Dialog>
  );
}

function Card({ children }: { children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2 rounded-lg bg-secondary px-4 py-3">{children}</section>
  );
}

// A heading and its switch; a disabled row dims its heading.
function SwitchRow({
  title,
  defaultChecked,
  disabled = false,
  onCheckedChange,
}: {
  title: string;
  defaultChecked: boolean;
  disabled?: boolean;
  onCheckedChange: (checked: boolean) => void;
}) {
  return (
    <div className="flex items-center justify-between gap-2">
      <h2 className={cn("font-semibold", disabled && "opacity-60")}>{title}</h2>
      <Switch
        aria-label={title}
        defaultChecked={defaultChecked}
        disabled={disabled}
        onCheckedChange={onCheckedChange}
      />
    </div>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="font-semibold">{children}</h2>;
}

function Description({ className, children }: { className?: string; children: ReactNode }) {
  return <p className={cn("text-sm", className)}>{children}</p>;
}
