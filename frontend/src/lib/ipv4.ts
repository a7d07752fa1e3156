// A dotted IPv4 address with nothing around it: four numbers 0 to 255 without leading zeros.
const octet = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]\\d|\\d)";
const ipv4Pattern = new RegExp(`^${octet}(?:\\.${octet}){3}$`);

export function isIPv4(text: string): boolean {
  return text.length <= 15 && ipv4Pattern.test(text);
}
