"""TUN capture end to end, in two network namespaces that this test creates.

client namespace: the engine (qn_engine_run) with a Manual-shaped and a Smart-shaped document;
server namespace: ss-server (the proxy), an HTTP page, a DNS-over-HTTPS endpoint relaying to
dnsmasq, a UDP echo. Checks: curl by name reaches the page through the proxy, the name is
answered over DoH through the tunnel, UDP works, strict routing lets nothing but the proxy's
connection (and the plain lookup of the proxy's own name) reach the server namespace, Stop removes
routes and rules, kill -9 leaves the namespace working and the next start succeeds, the proxy's
connections follow a change of the default interface, and a selector on "block" carries nothing until a member is selected.

Usage: tun_system_test.py ENGINE_BINARY   (root; exits 77 to skip)
"""

import json
import os
import secrets
import signal
import subprocess
import sys
import time

from netns_world import (CLIENT_IP, DOH_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, lines,
                         log_files, ns, run, run_test, spawn, wait_for)

WORLD = World("qnt")
CLIENT, SERVER = WORLD.client, WORLD.server
SS_PORT, UDP_PORT, ECHO_PORT = 8388, 9999, 9998
ALT_CLIENT_IP, ALT_SERVER_IP = "198.18.2.1", "198.18.2.2"


def make_world(tmp):
    WORLD.create(tmp)
    logs = log_files(tmp, "http", "doh", "dnsmasq", "ss")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, PEERS, "udpecho", WEB_IP, str(UDP_PORT))
    spawn(SERVER, PY, PEERS, "tcpecho", WEB_IP, str(ECHO_PORT))
    password = secrets.token_hex(16)
    ss = open(logs["ss"], "w")
    spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(SS_PORT), "-k", password, "-m",
          "aes-256-gcm", "-u", "-v", stdout=ss, stderr=subprocess.STDOUT)
    WORLD.wait_for_ports((WEB_IP, 8080), (WEB_IP, ECHO_PORT), (DOH_IP, 443), (SERVER_IP, SS_PORT))
    return password, logs


def document(password, smart=False):
    tun = {"type": "tun", "tag": "tun-in", "interface_name": "quillnet-tun",
           "inet4_address": "172.19.0.1/28", "mtu": 9000, "auto_route": True,
           "strict_route": True, "endpoint_independent_nat": True, "stack": "mixed",
           "sniff": True, "sniff_override_destination": False, "domain_strategy": ""}
    server = {"type": "shadowsocks", "tag": "srv1", "server": "proxy.test",
              "server_port": SS_PORT, "method": "aes-256-gcm", "password": password}
    outbounds = [{"type": "block", "tag": "block"}, {"type": "direct", "tag": "direct"},
                 {"type": "dns", "tag": "dns-out"}, server,
                 {"type": "urltest", "tag": "auto", "outbounds": ["srv1"],
                  "url": f"http://{WEB_IP}:8080/"}]
    final = "srv1"
    if smart:
        outbounds += [{"type": "urltest", "tag": "smart", "outbounds": ["srv1"],
                       "url": f"http://{WEB_IP}:8080/"},
                      {"type": "selector", "tag": "selector", "outbounds": ["srv1", "block"],
                       "default": "block", "interrupt_exist_connections": True}]
        final = "selector"
    return json.dumps({
        "log": {"level": "trace"},
        "dns": {"servers": [
            {"tag": f"dns-cfg-doh-{DOH_IP}", "address": f"https://{DOH_IP}/dns-query",
             "detour": final},
            {"tag": "dns-block", "address": "rcode://success"},
            {"tag": "dns-direct", "address": SERVER_IP, "detour": "direct"}],
            "rules": [{"domain": ["proxy.test"], "server": "dns-direct"}]},
        "inbounds": [tun],
        "outbounds": outbounds,
        "route": {"rules": [{"protocol": "dns", "outbound": "dns-out"}], "final": final,
                  "auto_detect_interface": True},
    })


class Engine:
    def __init__(self, binary, tmp, doc, name):
        self.path = os.path.join(tmp, name + ".json")
        with open(self.path, "w") as f:
            f.write(doc)
        self.workdir = os.path.join(tmp, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.err = open(os.path.join(tmp, name + ".engine.log"), "a")
        self.proc = spawn(CLIENT, binary, self.path, self.workdir, "--ca", f"{tmp}/ca.pem",
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                          text=True)
        self.first = self.proc.stdout.readline().strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.readline().strip()
        self.proc.wait(timeout=15)
        return out

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=5)


def udp_echo():
    code = (f"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3);"
            f"s.sendto(b'quillnet-udp', ('{WEB_IP}', {UDP_PORT})); print(s.recv(100).decode())")
    r = ns(CLIENT, PY, "-c", code, check_rc=False)
    return r.stdout.strip()


def bulk_echo(mib=32):
    """Sends MIB MiB of random bytes to the TCP echo while reading them back; True when every
    byte returns intact (large transfers run as offloaded super-packets through the device). No
    half-close: ss-server ends both directions when its client ends one."""
    code = (f"import hashlib, os, socket, threading\n"
            f"data = os.urandom({mib} << 20)\n"
            f"s = socket.create_connection(('{WEB_IP}', {ECHO_PORT}), 5); s.settimeout(20)\n"
            f"t = threading.Thread(target=s.sendall, args=(data,))\n"
            f"t.start(); h = hashlib.sha256(); n = 0\n"
            f"while n < len(data):\n"
            f"    chunk = s.recv(1 << 20)\n"
            f"    if not chunk: break\n"
            f"    h.update(chunk); n += len(chunk)\n"
            f"t.join(); print(n == len(data) and h.digest() == hashlib.sha256(data).digest(), n)\n")
    r = ns(CLIENT, PY, "-c", code, check_rc=False, timeout=60)
    if r.stdout.split()[:1] != ["True"]:
        print(r.stdout.strip(), r.stderr.strip()[-500:])
    return r.stdout.split()[:1] == ["True"]


def main(tmp, binary):
    password, logs = make_world(tmp)
    page = "quillnet system test page"

    pcap = os.path.join(tmp, "veth.pcap")
    dump = spawn(SERVER, "tcpdump", "-i", WORLD.veth_s, "-nn", "-U", "-w", pcap, "not", "arp",
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # tcpdump says "listening on …" once the capture runs.
    dump.stderr.readline()

    engine = Engine(binary, tmp, document(password), "manual")
    check(engine.first == "started", f"engine starts ({engine.first})")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body.strip() == page, f"curl by name through the tunnel ({code})")
    peers = lines(logs["http"])
    check(peers and CLIENT_IP not in peers, f"the page saw only the proxy ({peers})")
    check(any("connect to" in l for l in lines(logs["ss"])), "the proxy carried connections")
    check("web.test" in lines(logs["doh"]), "the name was answered over DoH")
    dnsmasq = lines(logs["dnsmasq"])
    check(not any("web.test from " + CLIENT_IP in l for l in dnsmasq),
          "no query for the page's name reached the system resolver directly")
    check(udp_echo() == "quillnet-udp", "a UDP exchange through the tunnel")
    check(bulk_echo(), "32 MiB echoed intact through the tunnel")
    check(len(WORLD.our_rules()) >= 2, "rules installed while running")

    check(engine.stop() == "closed", "engine closes on SIGTERM")
    time.sleep(0.5)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=5)
    check(WORLD.our_rules() == [], f"rules removed on close ({WORLD.our_rules()})")
    check(not WORLD.tun_present(), "device removed on close")

    # Strict routing: what reached the server namespace while the tunnel was up.
    seen = run("tcpdump", "-nn", "-r", pcap).stdout.splitlines()
    leaks = []
    proxied = 0
    for line in seen:
        outbound = f"IP {CLIENT_IP}." in line
        if not outbound:
            continue
        if f"> {SERVER_IP}.{SS_PORT}:" in line:
            proxied += 1
        elif f"> {SERVER_IP}.53:" in line and "proxy.test." in line:
            pass  # the proxy's own name, resolved outside the tunnel by design
        else:
            leaks.append(line)
    check(proxied > 0, f"the proxy's connection seen on the veth ({proxied} packets)")
    check(not leaks, f"nothing else left the client namespace ({leaks[:3]})")

    code, body = WORLD.curl(f"http://{WEB_IP}:8080/")
    check(code == 0 and lines(logs["http"])[-1] == CLIENT_IP, "direct traffic works after Stop")

    # kill -9 while connected: the namespace keeps working and the next start clears leftovers.
    crashed = Engine(binary, tmp, document(password), "manual")
    check(crashed.first == "started", "engine starts again")
    check(WORLD.curl("http://web.test:8080/")[0] == 0, "connected before the kill")
    crashed.kill()
    code, body = WORLD.curl(f"http://{WEB_IP}:8080/")
    check(code == 0 and lines(logs["http"])[-1] == CLIENT_IP, "direct traffic works after kill -9")
    again = Engine(binary, tmp, document(password), "manual")
    check(again.first == "started", f"the next start succeeds ({again.first})")
    rules = WORLD.our_rules()
    check(len([r for r in rules if r.startswith("9002") and "lookup" in r]) == 2,
          f"leftover rules were replaced, not doubled ({rules})")
    check(WORLD.curl("http://web.test:8080/")[0] == 0, "traffic works after the restart")
    check(again.stop() == "closed", "closes again")
    check(WORLD.our_rules() == [], "rules removed")

    # The default interface changes while connected: a second link takes over and the first goes
    # down, so the proxy is reachable only through the new one.
    alt_c, alt_s = WORLD.veth_c + "2", WORLD.veth_s + "2"
    run("ip", "link", "add", alt_c, "type", "veth", "peer", "name", alt_s)
    run("ip", "link", "set", alt_c, "netns", CLIENT)
    run("ip", "link", "set", alt_s, "netns", SERVER)
    for name, dev, addr in ((CLIENT, alt_c, ALT_CLIENT_IP), (SERVER, alt_s, ALT_SERVER_IP)):
        ns(name, "ip", "addr", "add", f"{addr}/24", "dev", dev)
        ns(name, "ip", "link", "set", dev, "up")
    follow = Engine(binary, tmp, document(password), "follow")
    check(follow.first == "started", "engine starts for the interface change")
    check(WORLD.curl("http://web.test:8080/")[0] == 0, "connected over the first link")
    ns(CLIENT, "ip", "route", "replace", "default", "via", ALT_SERVER_IP, "dev", alt_c)
    ns(CLIENT, "ip", "link", "set", WORLD.veth_c, "down")
    check(wait_for(lambda: WORLD.curl("http://web.test:8080/", timeout=3) == (0, page)),
          "after the default interface changed, traffic leaves by the new one")
    check(follow.stop() == "closed", "closes after the interface change")
    ns(CLIENT, "ip", "link", "set", WORLD.veth_c, "up")
    ns(CLIENT, "ip", "route", "replace", "default", "via", SERVER_IP, "dev", WORLD.veth_c)

    # Smart: the selector starts on "block"; nothing passes until a member is selected.
    smart = Engine(binary, tmp, document(password, smart=True), "smart")
    check(smart.first == "started", "smart document starts")
    before = len(lines(logs["http"]))
    check(WORLD.curl(f"http://{WEB_IP}:8080/", timeout=4)[0] != 0, "no traffic while on block")
    check(len(lines(logs["http"])) == before or
          CLIENT_IP not in lines(logs["http"])[before:], "nothing leaked around the block")
    check(smart.command("select selector srv1") == "selected", "select the member")
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body.strip() == page, f"traffic flows after selecting ({code})")
    check(smart.stop() == "closed", "smart closes")


if __name__ == "__main__":
    run_test(WORLD, ("ss-server",), main, sys.argv[1])
