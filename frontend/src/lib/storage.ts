// The page's persistent web storage. Every key of ours begins with "QN.".

export function readText(key: string): string | null {
  return localStorage.getItem(key);
}

// Writes the value, or removes the key when the value is null.
export function writeText(key: string, value: string | null): void {
  if (value === null) localStorage.removeItem(key);
  else localStorage.setItem(key, value);
}

// Booleans are stored as "true"/"false"; only exactly "true" reads as true.
export function readBool(key: string, fallback: boolean): boolean {
  const text = localStorage.getItem(key);
  return text === null ? fallback : text === "true";
}

export function writeBool(key: string, value: boolean): void {
  localStorage.setItem(key, value ? "true" : "false");
}
