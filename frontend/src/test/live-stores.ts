// Connection stores created by screen tests, stopped after each test (timers, subscriptions).
const live: { dispose(): void }[] = [];

export function trackStore(store: { dispose(): void }): void {
  live.push(store);
}

export function disposeStores(): void {
  for (const store of live.splice(0)) store.dispose();
}
