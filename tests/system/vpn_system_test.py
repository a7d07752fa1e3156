"""The VPN service's connection modes carrying real traffic, in two network namespaces that this
test creates.

client namespace: qn_vpn_run (one VPNService over a SQLite catalogue, driven on its standard
input) and the local WARP registration API (tools/warp_sim); server namespace: the catalogue's
servers (ss-server "ss-fast", v2ray vmess "vmess-a", ss-server behind a relay that adds 0.4 s
"ss-slow"), the web page, the latency probe, DNS over HTTPS relaying to dnsmasq, and a
wireguard-go peer standing in for WARP.

Checks: a latency-only start measures every server; Manual carries a fetch by name through the
picked server with the name answered over DoH through it, Stop removes the device and rules and the
next start works; Smart (operator-based members) selects and announces the fastest member and
carries traffic through it; Special registers both WARP devices against the simulator and carries
traffic through the wireguard-go peer (plain, and with gool the secondary's tunnel inside the
primary's) while a capture on the client's veth shows nothing but WireGuard leaving; after a
restart of the service the Smart selection is resumed from "cache.db", and without that file
Smart carries nothing until a member is measured.

Usage: vpn_system_test.py QN_VPN_RUN   (root; exits 77 to skip)
"""

import json
import os
import queue
import secrets
import signal
import stat
import subprocess
import sys
import threading
import time

from netns_world import (CLIENT_IP, DOH_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, lines,
                         log_files, ns, run, run_test, spawn, wait_for)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORLD = World("qnv")
CLIENT, SERVER, WG_IF = WORLD.client, WORLD.server, WORLD.wg
SS_FAST, SS_SLOW, SLOW_RELAY, VMESS_PORT, WG_PORT, UDP_PORT = 8388, 8389, 8390, 10086, 51820, 9999
WARP_POOL = "100.96.0."
SLOW_DELAY = 0.8
ASN_OPERATOR, ASN_WARP, ASN_WARP_GOOL = "64510", "64520", "64521"
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
PAGE = "quillnet system test page"


def make_world(tmp):
    # No IPv6 chatter on the veth: the capture must show the tunnel's packets alone.
    WORLD.create(tmp, ipv6=False)
    logs = log_files(tmp, "http", "probe", "doh", "dnsmasq", "fast", "slow", "vmess", "v2ray")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8081", logs["probe"])
    spawn(SERVER, PY, PEERS, "udpecho", WEB_IP, str(UDP_PORT))
    password = secrets.token_hex(16)
    for port, log in ((SS_FAST, "fast"), (SS_SLOW, "slow")):
        out = open(logs[log], "w")
        spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(port), "-k", password, "-m",
              "aes-256-gcm", "-v", stdout=out, stderr=subprocess.STDOUT)
    spawn(SERVER, PY, PEERS, "delayrelay", SERVER_IP, str(SLOW_RELAY), f"{SERVER_IP}:{SS_SLOW}",
          str(SLOW_DELAY))
    v2ray = {"log": {"access": logs["vmess"], "error": logs["v2ray"], "loglevel": "warning"},
             "inbounds": [{"listen": SERVER_IP, "port": VMESS_PORT, "protocol": "vmess",
                           "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
             "outbounds": [{"protocol": "freedom"}]}
    with open(os.path.join(tmp, "v2ray.json"), "w") as f:
        json.dump(v2ray, f)
    spawn(SERVER, "v2ray", "-config", os.path.join(tmp, "v2ray.json"),
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The WARP stand-in: a wireguard-go peer that the simulator hands out and adds devices to.
    spawn(SERVER, "wireguard-go", "-f", WG_IF, stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    if not wait_for(lambda: ns(SERVER, "ip", "link", "show", WG_IF,
                               check_rc=False).returncode == 0):
        raise RuntimeError("wireguard-go did not create its device")
    key = run("wg", "genkey").stdout.strip()
    public = run("wg", "pubkey", input=key + "\n").stdout.strip()
    with open(os.path.join(tmp, "wg.key"), "w") as f:
        f.write(key + "\n")
    ns(SERVER, "wg", "set", WG_IF, "private-key", os.path.join(tmp, "wg.key"), "listen-port",
       str(WG_PORT))
    ns(SERVER, "ip", "addr", "add", WARP_POOL + "1/24", "dev", WG_IF)
    ns(SERVER, "ip", "link", "set", WG_IF, "mtu", "1420", "up")
    sim = spawn(CLIENT, PY, os.path.join(ROOT, "tools", "warp_sim", "warp_sim.py"),
                "--ca-dir", os.path.join(tmp, "warpca"), "--peer-public-key", public,
                "--peer-endpoint", f"{SERVER_IP}:{WG_PORT}", "--peer-v4", f"{SERVER_IP}:{WG_PORT}",
                "--v4-pool", WARP_POOL + "0/24", "--wg-interface", WG_IF, "--wg-netns", SERVER,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    warp = {}
    for line in sim.stdout:
        word, _, rest = line.strip().partition(" ")
        if word == "ready":
            break
        warp[word] = rest
    WORLD.wait_for_ports((WEB_IP, 8080), (WEB_IP, 8081), (DOH_IP, 443), (SERVER_IP, SS_FAST),
                         (SERVER_IP, SS_SLOW), (SERVER_IP, SLOW_RELAY), (SERVER_IP, VMESS_PORT))
    return password, logs, warp


def catalogue(password):
    fast = {"type": "shadowsocks", "tag": "proxy", "server": "proxy.test",
            "server_port": SS_FAST, "method": "aes-256-gcm", "password": password}
    slow = dict(fast, server=SERVER_IP, server_port=SLOW_RELAY)
    vmess = {"type": "vmess", "tag": "proxy", "server": SERVER_IP, "server_port": VMESS_PORT,
             "uuid": UUID, "security": "aes-128-gcm", "alter_id": 0}
    endpoint = [f"{SERVER_IP}:{WG_PORT}"]
    return {
        "servers": [
            {"id": "ss-fast", "config": {"outbounds": [fast]}, "operators": ["op1"]},
            {"id": "vmess-a", "config": {"outbounds": [vmess, {"type": "direct"}]},
             "operators": ["op2"]},
            {"id": "ss-slow", "config": {"outbounds": [slow]}, "operators": ["op1"]},
        ],
        "operators": {"op1": "Operator One", "op2": "Operator Two"},
        "asns": {"op1": ASN_OPERATOR},
        "special": [{"asns": ASN_WARP, "cmd": "", "iplist": endpoint},
                    {"asns": ASN_WARP_GOOL, "cmd": "-gool", "iplist": endpoint}],
    }


# WARP settings for worlds without a Special start.
NO_WARP = {"api": "1", "ca": "/dev/null"}


class Service:
    """qn_vpn_run in a client namespace, with its own working directory."""

    def __init__(self, binary, tmp, workdir, warp, probe_url, client=CLIENT):
        self.events = []
        self.replies = queue.Queue()
        self.lock = threading.Lock()
        self.log = open(os.path.join(tmp, "service.log"), "a")
        args = [binary, os.path.join(tmp, "catalogue.json"), "--probe-url", probe_url,
                "--resolver", SERVER_IP, "--ca", os.path.join(tmp, "ca.pem"),
                "--asn", ASN_OPERATOR, "--warp-api-host", "api.warp.test",
                "--warp-api-port", warp["api"], "--warp-dial-range", "127.0.0.0/24",
                "--warp-ca", warp["ca"]]
        self.proc = spawn(client, *args, cwd=workdir, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=self.log, text=True)
        threading.Thread(target=self.read, daemon=True).start()
        self.ready = self.replies.get(timeout=20)

    @classmethod
    def in_workdir(cls, binary, tmp, warp, probe_url, client=CLIENT):
        """A service over TMP/catalogue.json in the working directory TMP/service."""
        workdir = os.path.join(tmp, "service")
        os.makedirs(workdir, exist_ok=True)
        return cls(binary, tmp, workdir, warp, probe_url, client)

    def read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.log.write(line + "\n")
            self.log.flush()
            if line.startswith("@event "):
                name, _, payload = line[7:].partition(" ")
                with self.lock:
                    self.events.append((name, json.loads(payload)))
            elif line.startswith("@"):
                self.replies.put(line)
        self.replies.put("@eof")

    def command(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def start(self, mode, isp, gool, server, connect, dns):
        return self.command(f"start {mode} {int(isp)} {int(gool)} {server or '-'} "
                            f"{int(connect)} {','.join(dns) or '-'}")

    def mark(self):
        with self.lock:
            return len(self.events)

    def named(self, name, since=0):
        with self.lock:
            return [p for n, p in self.events[since:] if n == name]

    def wait_event(self, name, match, since=0, timeout=15):
        found = []

        def seen():
            found[:] = [p for p in self.named(name, since) if match(p)]
            return bool(found)
        wait_for(seen, timeout)
        return found[0] if found else None

    def quit(self):
        """The reply to "quit" and the exit status (the sanitizers' leak check included)."""
        reply = self.command("quit")
        return reply, self.proc.wait(timeout=20)


def carried(log, before):
    """Lines of a proxy's log after `before` that name the page's address."""
    return [l for l in lines(log)[before:] if f"{WEB_IP}:8080" in l or "web.test:8080" in l]


def profile_address(workdir, device):
    for line in lines(os.path.join(workdir, device, "wgcf-profile.ini")):
        key, _, value = line.partition("=")
        if key.strip() == "Address" and value.strip().startswith(WARP_POOL):
            return value.strip().split("/")[0]
    return None


def latency_only(service):
    mark = service.mark()
    check(service.start(0, False, False, "", False, []) == "@ok", "latency-only start")
    ping = service.wait_event("ping", lambda p: len(p) == 3 and all(p.values()), mark)
    check(ping is not None, f"every server measured ({service.named('ping', mark)[-1:]})")
    if ping:
        check(ping["ss-slow"] >= SLOW_DELAY * 1000,
              f"the relayed server carries its known delay ({ping})")
    check(not WORLD.tun_present(), "a latency-only start captures nothing")


def manual(service, logs):
    service.command("stop")
    http, vmess, doh = (len(lines(logs[k])) for k in ("http", "vmess", "doh"))
    check(service.start(0, False, False, "vmess-a", True, [DOH_IP]) == "@ok", "Manual start on vmess")
    check(WORLD.tun_present() and len(WORLD.our_rules()) >= 2, "device and rules while connected")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE, f"fetch by name through the tunnel ({code})")
    check(carried(logs["vmess"], vmess), "the vmess server carried the fetch")
    # Datagrams ride one vmess stream: a burst must go out one after another, not interleaved.
    echoed = WORLD.udp_burst(WEB_IP, UDP_PORT)
    check(echoed == 64, f"a burst of 64 datagrams through vmess came back intact ({echoed})")
    check(CLIENT_IP not in lines(logs["http"])[http:], "the page never saw the client directly")
    check("web.test" in lines(logs["doh"])[doh:], "the name was answered over DoH")
    check(not any(f"web.test from {CLIENT_IP}" in l for l in lines(logs["dnsmasq"])),
          "the system resolver never saw the page's name from the client")

    check(service.command("stop") == "@ok", "Stop")
    check(not WORLD.tun_present(), "Stop removes the device")
    check(WORLD.our_rules() == [], f"Stop removes the rules ({WORLD.our_rules()})")
    code, _ = WORLD.curl(f"http://{WEB_IP}:8080/")
    check(code == 0 and lines(logs["http"])[-1] == CLIENT_IP, "direct traffic after Stop")

    fast = len(lines(logs["fast"]))
    check(service.start(0, False, False, "ss-fast", True, [DOH_IP]) == "@ok",
          "the next start works")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE and carried(logs["fast"], fast),
          f"traffic through the newly picked server ({code})")
    check(any(f"proxy.test from {CLIENT_IP}" in l for l in lines(logs["dnsmasq"])),
          "the server's host name went to the plain resolver outside the tunnel")


def smart(service, logs):
    service.command("stop")
    mark = service.mark()
    fast, slow = len(lines(logs["fast"])), len(lines(logs["slow"]))
    check(service.start(1, True, False, "", True, [DOH_IP]) == "@ok", "Smart start (operator's)")
    chosen = service.wait_event("smartServerId", lambda p: True, mark)
    check(chosen == "ss-fast", f"the fastest member is announced ({chosen})")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE, f"fetch through the Smart choice ({code})")
    check(carried(logs["fast"], fast) and not carried(logs["slow"], slow),
          "the chosen server carried it, the slower one did not")
    check(set(service.named("smartServerId", mark)) == {"ss-fast"},
          "only the fastest member was ever announced")


def special(service, logs, workdir, tmp, gool):
    service.command("stop")
    service.command(f"asn {ASN_WARP_GOOL if gool else ASN_WARP}")
    mark = service.mark()
    what = "Special with gool" if gool else "Special"
    reply = service.start(2, False, False, "", True, [DOH_IP])
    check(reply == "@ok", f"{what} start ({reply})")
    for device in ("warp-primary", "warp-secondary"):
        for name in ("wgcf-identity.json", "wgcf-profile.ini"):
            path = os.path.join(workdir, device, name)
            mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else None
            check(mode == 0o600, f"{device}/{name} written owner-only ({mode and oct(mode)})")
    # The capture starts once the latency tests of the start (direct to the catalogue's
    # servers, by design) have finished: from then on only the tunnel may leave.
    ping = service.wait_event("ping", lambda p: len(p) == 3 and all(p.values()), mark)
    check(ping is not None, "the start's latency tests finished")
    pcap = os.path.join(tmp, f"special-{int(gool)}.pcap")
    dump = spawn(CLIENT, "tcpdump", "-i", WORLD.veth_c, "-nn", "--immediate-mode", "-U", "-w", pcap,
                 "not", "arp",
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dump.stderr.readline()
    doh = len(lines(logs["doh"]))
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE, f"fetch by name through WARP ({code})")
    exit_device = "warp-secondary" if gool else "warp-primary"
    expected = profile_address(workdir, exit_device)
    seen = lines(logs["http"])[-1]
    check(expected and seen == expected, f"the page saw {exit_device}'s address ({seen})")
    check("web.test" in lines(logs["doh"])[doh:], "the name was answered over DoH through WARP")
    time.sleep(0.3)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=5)
    packets = run("tcpdump", "-nn", "-r", pcap).stdout.splitlines()
    wireguard = [p for p in packets
                 if f" {CLIENT_IP}." in p and f" > {SERVER_IP}.{WG_PORT}: UDP" in p]
    replies = [p for p in packets if f" {SERVER_IP}.{WG_PORT} > {CLIENT_IP}." in p]
    others = [p for p in packets if p not in wireguard and p not in replies]
    check(wireguard, f"WireGuard packets left the client ({len(wireguard)})")
    check(not others, f"nothing but WireGuard on the client's veth ({others[:3]})")
    endpoints = ns(SERVER, "wg", "show", WG_IF, "endpoints").stdout
    handshakes = ns(SERVER, "wg", "show", WG_IF, "latest-handshakes").stdout
    live = [l for l in handshakes.splitlines() if l.split()[-1] != "0"]
    if gool:
        inner = [l for l in endpoints.splitlines() if f"\t{WARP_POOL}" in l]
        check(len(live) >= 2 and inner,
              f"both devices shook hands, one from inside the other ({endpoints.strip()})")
    else:
        check(len(live) >= 1, "the primary device shook hands with the peer")
    check(service.command("stop") == "@ok" and not WORLD.tun_present(), f"{what} stops")


def resume(binary, tmp, workdir, warp, logs):
    # A probe that answers nobody: no latency is ever measured, so nothing but the remembered
    # selection can put traffic on a server.
    dead_probe = f"http://{WEB_IP}:9/"
    service = Service(binary, tmp, workdir, warp, dead_probe)
    check(service.ready.startswith("@ready"), f"the service restarts ({service.ready})")
    mark = service.mark()
    fast = len(lines(logs["fast"]))
    check(service.start(1, True, False, "", True, [DOH_IP]) == "@ok", "Smart start after restart")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE and carried(logs["fast"], fast),
          f"the remembered member carries traffic ({code})")
    check(service.named("smartServerId", mark) == [], "nothing was measured or announced")
    service.command("stop")
    check(service.quit() == ("@closed", 0), "the restarted service closes cleanly")

    os.unlink(os.path.join(workdir, "Working", "cache.db"))
    service = Service(binary, tmp, workdir, warp, dead_probe)
    check(service.start(1, True, False, "", True, [DOH_IP]) == "@ok",
          "Smart start without a cache")
    code, _ = WORLD.curl(f"http://{WEB_IP}:8080/", timeout=3)
    check(code != 0, "without the remembered selection Smart stays on block")
    service.command("stop")
    check(not WORLD.tun_present(), "stopped")
    check(service.quit() == ("@closed", 0), "closes cleanly")


def main(tmp, binary):
    password, logs, warp = make_world(tmp)
    with open(os.path.join(tmp, "catalogue.json"), "w") as f:
        json.dump(catalogue(password), f)
    service = Service.in_workdir(binary, tmp, warp, f"http://{WEB_IP}:8081/")
    workdir = os.path.join(tmp, "service")
    check(service.ready.startswith("@ready"), f"the service starts ({service.ready})")
    latency_only(service)
    manual(service, logs)
    smart(service, logs)
    special(service, logs, workdir, tmp, gool=False)
    special(service, logs, workdir, tmp, gool=True)
    service.command("stop")
    check(service.quit() == ("@closed", 0), "the service closes cleanly")
    resume(binary, tmp, workdir, warp, logs)

    # The documents carry the servers' passwords and the devices' private keys; the service
    # writes its documents out, but never these.
    with open(os.path.join(tmp, "service.log")) as f:
        output = f.read()
    secrets_seen = [password]
    for device in ("warp-primary", "warp-secondary"):
        with open(os.path.join(workdir, device, "wgcf-identity.json")) as f:
            secrets_seen.append(json.load(f)["private_key"])
    check("warp" in output and not [s for s in secrets_seen if s in output],
          "no password or private key in the service's output")
    # Lines beginning with "@" are the driver's channel to the page, whose events name servers
    # by design; everything else is diagnostic output.
    diagnostics = [l for l in output.splitlines() if not l.startswith("@")]
    named = [l for l in diagnostics for i in ("ss-fast", "vmess-a", "ss-slow") if i in l]
    check("server-3" in output and not named, f"no server id in the diagnostic output {named[:3]}")


if __name__ == "__main__":
    run_test(WORLD, ("ss-server", "v2ray", "wireguard-go", "wg"), main,
             os.path.abspath(sys.argv[1]))
