"""The VPN service on networks and catalogues that work against it, in two network namespaces that
this test creates.

client namespace: qn_vpn_run; server namespace: dnsmasq and DNS over HTTPS relaying to it, the web
page, the latency probe (reached by name), and a wireguard-go peer that is a catalogue server
whose endpoint is a host name.

Checks: with a system resolver that reads queries and never answers, a latency-only start over
servers named by host names (a proxy and a WireGuard endpoint) stops within 2 s and the service
lives on; Smart on an operator with a single server (the WireGuard one) announces it and carries
traffic through it; while it does, IPv6 (which the tunnel does not carry) is refused at once (a
TCP connection, a UDP exchange) and the name of a host with an IPv6 address gets none, with no
IPv6 packet leaving the client; Smart on an operator whose other member is dead measures the
WireGuard member while the selector still blocks (its probe's name is resolved through its own
tunnel), picks it and carries traffic.

Usage: hostile_network_test.py QN_VPN_RUN   (root; exits 77 to skip)
"""

import json
import os
import signal
import subprocess
import sys
import time

from netns_world import (DOH_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, lines, log_files,
                         ns, run, run_test, spawn, wait_for)
from vpn_system_test import NO_WARP, PAGE, Service

WORLD = World("eng")
CLIENT, SERVER, WG_IF = WORLD.client, WORLD.server, WORLD.wg
WG_PORT, DEAD_PORT = 51820, 8399
WG_SERVER, WG_CLIENT = "100.96.7.1", "100.96.7.2"
ASN_SOLO, ASN_PAIR = "64510", "64511"
SINK_IP = "127.0.0.53"
# IPv6: the client's veth, the server's veth, and a host behind the server.
CLIENT_V6, SERVER_V6, FAR_V6, WEB_V6 = "fd00:e0::1", "fd00:e0::2", "fd00:e1::2", "fd00:e1::10"
PROBE = "http://web.test:8081/"


def make_world(tmp):
    WORLD.create(tmp)
    ns(CLIENT, "ip", "-6", "addr", "add", f"{CLIENT_V6}/64", "dev", WORLD.veth_c, "nodad")
    ns(SERVER, "ip", "-6", "addr", "add", f"{SERVER_V6}/64", "dev", WORLD.veth_s, "nodad")
    ns(SERVER, "ip", "-6", "addr", "add", f"{FAR_V6}/128", "dev", "lo")
    ns(CLIENT, "ip", "-6", "route", "add", "default", "via", SERVER_V6)
    logs = log_files(tmp, "http", "probe", "doh", "dnsmasq", "sink")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"], f"/web.test/{WEB_V6}")
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8081", logs["probe"])
    spawn(CLIENT, PY, PEERS, "dnssink", SINK_IP, logs["sink"])

    spawn(SERVER, "wireguard-go", "-f", WG_IF, stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    if not wait_for(lambda: ns(SERVER, "ip", "link", "show", WG_IF,
                               check_rc=False).returncode == 0):
        raise RuntimeError("wireguard-go did not create its device")
    keys = {}
    for side in ("server", "client"):
        keys[side] = run("wg", "genkey").stdout.strip()
        keys[side + "_public"] = run("wg", "pubkey", input=keys[side] + "\n").stdout.strip()
    with open(os.path.join(tmp, "wg.key"), "w") as f:
        f.write(keys["server"] + "\n")
    ns(SERVER, "wg", "set", WG_IF, "private-key", os.path.join(tmp, "wg.key"), "listen-port",
       str(WG_PORT), "peer", keys["client_public"], "allowed-ips", f"{WG_CLIENT}/32")
    ns(SERVER, "ip", "addr", "add", f"{WG_SERVER}/24", "dev", WG_IF)
    ns(SERVER, "ip", "link", "set", WG_IF, "mtu", "1420", "up")
    WORLD.wait_for_ports((WEB_IP, 8080), (WEB_IP, 8081), (DOH_IP, 443))
    return logs, keys


def set_resolver(address):
    with open(f"/etc/netns/{CLIENT}/resolv.conf", "w") as f:
        f.write(f"nameserver {address}\noptions timeout:5 attempts:3\n")


def wireguard(keys, endpoint):
    return {"type": "wireguard", "tag": "wg", "server": endpoint, "server_port": WG_PORT,
            "local_address": [f"{WG_CLIENT}/32"], "private_key": keys["client"],
            "peer_public_key": keys["server_public"], "mtu": 1280}


def write_catalogue(tmp, servers):
    with open(os.path.join(tmp, "catalogue.json"), "w") as f:
        json.dump({"servers": servers,
                   "operators": {"solo": "Operator Solo", "pair": "Operator Pair"},
                   "asns": {"solo": ASN_SOLO, "pair": ASN_PAIR}}, f)


def silent_resolver(tmp, keys, binary, logs):
    """Lookups that never end must not hold up Stop."""
    set_resolver(SINK_IP)
    ss = {"type": "shadowsocks", "tag": "p", "server": "never.test", "server_port": DEAD_PORT,
          "method": "aes-256-gcm", "password": "x" * 16}
    write_catalogue(tmp, [
        {"id": "ss-name", "config": {"outbounds": [ss]}, "operators": ["solo"]},
        {"id": "wg-name", "config": {"outbounds": [wireguard(keys, "wg.never.test")]},
         "operators": ["solo"]},
    ])
    # The probe by address: the servers' own names are the lookups that hang.
    service = Service.in_workdir(binary, tmp, NO_WARP, f"http://{WEB_IP}:8081/", client=CLIENT)
    check(service.ready.startswith("@ready"), f"the service starts ({service.ready})")
    check(service.start(0, False, False, "", False, []) == "@ok", "latency-only start")
    asked = wait_for(lambda: {"never.test", "wg.never.test"} <= set(lines(logs["sink"])))
    check(asked, f"both names went to the silent resolver ({lines(logs['sink'])})")
    began = time.monotonic()
    reply = service.command("stop")
    took = time.monotonic() - began
    check(reply == "@ok" and took < 2, f"Stop returns within 2 s ({reply}, {took:.1f} s)")
    check(service.start(0, False, False, "", False, []) == "@ok", "the service starts again")
    check(service.command("stop") == "@ok", "and stops again")
    check(service.quit() == ("@closed", 0), "the service lives on and closes cleanly")
    set_resolver(SERVER_IP)


IPV6_PROBE = f"""
import json, socket, time
out = {{}}
began = time.monotonic()
try:
    socket.create_connection(("{FAR_V6}", 8080), timeout=10)
    out["tcp"] = "connected"
except OSError as e:
    out["tcp"] = type(e).__name__
out["tcp_s"] = time.monotonic() - began
began = time.monotonic()
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(10)
s.connect(("{FAR_V6}", 9999))
try:
    s.send(b"x")
    s.recv(16)
    out["udp"] = "answered"
except OSError as e:
    out["udp"] = type(e).__name__
out["udp_s"] = time.monotonic() - began
try:
    out["aaaa"] = [a[4][0] for a in socket.getaddrinfo("web.test", 80, socket.AF_INET6)]
except socket.gaierror:
    out["aaaa"] = []
print(json.dumps(out))
"""


def ipv6_refused(tmp):
    """While the tunnel carries no IPv6: refused at once, no AAAA answer, nothing leaks."""
    pcap = os.path.join(tmp, "ipv6.pcap")
    dump = spawn(CLIENT, "tcpdump", "-i", WORLD.veth_c, "-nn", "--immediate-mode", "-U", "-w",
                 pcap, "ip6", "and", "(tcp", "or", "udp)",
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dump.stderr.readline()
    out = json.loads(ns(CLIENT, PY, "-c", IPV6_PROBE, timeout=40).stdout)
    check(out["tcp"] == "ConnectionRefusedError" and out["tcp_s"] < 2,
          f"an IPv6 TCP connection is refused at once ({out['tcp']}, {out['tcp_s']:.1f} s)")
    check(out["udp"] == "PermissionError" and out["udp_s"] < 2,
          f"an IPv6 UDP exchange is refused at once ({out['udp']}, {out['udp_s']:.1f} s)")
    check(out["aaaa"] == [], f"no IPv6 address for a name that has one ({out['aaaa']})")
    time.sleep(0.3)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=5)
    leaked = run("tcpdump", "-nn", "-r", pcap).stdout.splitlines()
    check(not leaked, f"no IPv6 packet left the client ({leaked[:3]})")


def smart(tmp, keys, binary, logs):
    write_catalogue(tmp, [
        {"id": "wg-one", "config": {"outbounds": [wireguard(keys, "proxy.test")]},
         "operators": ["solo", "pair"]},
        {"id": "ss-dead", "config": {"outbounds": [
            {"type": "shadowsocks", "tag": "p", "server": SERVER_IP, "server_port": DEAD_PORT,
             "method": "aes-256-gcm", "password": "x" * 16}]}, "operators": ["pair"]},
    ])
    service = Service.in_workdir(binary, tmp, NO_WARP, PROBE, client=CLIENT)
    check(service.ready.startswith("@ready"), f"the service starts ({service.ready})")
    for asn, what in ((ASN_SOLO, "a one-server operator"), (ASN_PAIR, "a dead second member")):
        service.command(f"asn {asn}")
        service.command("stop")
        mark = service.mark()
        served = len(lines(logs["http"]))
        check(service.start(1, True, False, "", True, [DOH_IP]) == "@ok", f"Smart start, {what}")
        chosen = service.wait_event("smartServerId", lambda p: True, mark, timeout=20)
        check(chosen == "wg-one", f"Smart announces the WireGuard server, {what} ({chosen})")
        code, body = WORLD.curl("http://web.test:8080/")
        seen = lines(logs["http"])[served:]
        check(code == 0 and body == PAGE and seen == [WG_CLIENT],
              f"traffic flows through it, {what} ({code}, {seen})")
        if asn == ASN_SOLO:
            ipv6_refused(tmp)
        if asn == ASN_PAIR:
            ping = service.named("ping", mark)
            check(any(p.get("wg-one", 0) > 0 for p in ping),
                  f"the WireGuard member was measured ({ping[-1:]})")
    service.command("stop")
    check(service.quit() == ("@closed", 0), "the service closes cleanly")


def main(tmp, binary):
    logs, keys = make_world(tmp)
    direct = ns(CLIENT, PY, "-c", "import socket; print(socket.getaddrinfo('web.test', 80, "
                "socket.AF_INET6)[0][4][0])", check_rc=False).stdout.strip()
    check(direct == WEB_V6, f"without the tunnel web.test has an IPv6 address ({direct})")
    silent_resolver(tmp, keys, binary, logs)
    smart(tmp, keys, binary, logs)


if __name__ == "__main__":
    run_test(WORLD, ("wireguard-go", "wg"), main, os.path.abspath(sys.argv[1]))
