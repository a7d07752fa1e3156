import { readBool, readText, writeBool, writeText } from "@/lib/storage";

export const kDnsKey = "QN.DNS";
export const kISPBasedKey = "QN.ISPBased";
export const kShuffleKey = "QN.Shuffle";
export const kStrictModeKey = "QN.StrictMode";
export const kDefaultDns = ["1.1.1.1", "8.8.8.8"];

export interface ConnectionState {
  dns: string[];
  smartConnectISPBased: boolean;
  shuffleConfigs: boolean;
  strictMode: boolean;
}

// The page-wide connection state. This holds the user's connection settings; each change is
// stored at once and used from the next connect on.
export class ConnectionStore {
  private state: ConnectionState;
  private readonly listeners = new Set<() => void>();

  constructor() {
    const dns = readText(kDnsKey);
    this.state = {
      dns: dns === null ? [...kDefaultDns] : dns.split(","),
      smartConnectISPBased: readBool(kISPBasedKey, true),
      shuffleConfigs: readBool(kShuffleKey, false),
      strictMode: readBool(kStrictModeKey, false),
    };
    // The switches' keys hold their values from the first start on.
    writeBool(kISPBasedKey, this.state.smartConnectISPBased);
    writeBool(kShuffleKey, this.state.shuffleConfigs);
    writeBool(kStrictModeKey, this.state.strictMode);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): ConnectionState => this.state;

  setDns = (dns: string[]): void => {
    writeText(kDnsKey, dns.join(","));
    this.change({ dns: [...dns] });
  };

  setSmartConnectISPBased = (value: boolean): void => {
    writeBool(kISPBasedKey, value);
    this.change({ smartConnectISPBased: value });
  };

  setShuffleConfigs = (value: boolean): void => {
    writeBool(kShuffleKey, value);
    this.change({ shuffleConfigs: value });
  };

  setStrictMode = (value: boolean): void => {
    writeBool(kStrictModeKey, value);
    this.change({ strictMode: value });
  };

  private change(patch: Partial<ConnectionState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
