"""Lockdown (the Strict Routing switch) in two network namespaces that this test creates.

client namespace: qn_vpn_run (one VPNService, driven on its standard input); server namespace:
dnsmasq, a web page and the catalogue's server (ss-server). With strict set, a connect that fails
holds the lockdown: in the pause between two failed attempts (each with its Stop, as the page
does them) a DNS query and a TCP connection from the client reach nothing, which a capture on the
server's veth confirms. A Start with connect false (the page's disconnect and its give-up) ends it,
and so do strict off and the end of a locked-down process by kill -9: direct traffic works again at
once and the nftables table is gone. A strict connect to a working server (ss-server) carries a
fetch through the tunnel while the lockdown is held.

Usage: lockdown_system_test.py QN_VPN_RUN   (root; exits 77 to skip)
"""

import json
import os
import queue
import secrets
import subprocess
import sys
import threading
import time

from netns_world import (CLIENT_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, lines, log_files,
                         ns, run_test, spawn, wait_for)

WORLD = World("qnl", tag=f"lock{os.getpid() % 10000}")
CLIENT, SERVER = WORLD.client, WORLD.server
WEB_PORT, SERVER_PORT = 8080, 8388
TABLE = ("inet", "quillnet-lockdown")

# One A query for web.test, answered by the server namespace's dnsmasq.
DNS_QUERY = ("import socket, sys\n"
             "q = b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00'"
             " + b'\\x03web\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)\n"
             "try:\n"
             f"    s.sendto(q, ('{SERVER_IP}', 53)); s.recv(512)\n"
             "except OSError:\n"
             "    sys.exit(1)\n")
TCP_CONNECT = ("import socket, sys\n"
               "try:\n"
               f"    socket.create_connection(('{WEB_IP}', {WEB_PORT}), 2)\n"
               "except OSError:\n"
               "    sys.exit(1)\n")


def dns_answered():
    return ns(CLIENT, PY, "-c", DNS_QUERY, check_rc=False).returncode == 0


def tcp_connects():
    return ns(CLIENT, PY, "-c", TCP_CONNECT, check_rc=False).returncode == 0


def table_present():
    return ns(CLIENT, "nft", "list", "table", *TABLE, check_rc=False).returncode == 0


class Capture:
    """tcpdump on the server's veth of everything the client sends (ARP aside)."""

    def __init__(self, path):
        self.path = path
        self.proc = spawn(SERVER, "tcpdump", "-i", WORLD.veth_s, "-nn", "--immediate-mode", "-U",
                          "-w", path,
                          f"src host {CLIENT_IP} and not arp",
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # tcpdump says so on its error output once it listens.
        self.proc.stderr.readline()

    def packets(self):
        time.sleep(0.5)
        self.proc.terminate()
        self.proc.wait(timeout=10)
        out = subprocess.run(["tcpdump", "-nn", "-r", self.path], capture_output=True,
                             text=True).stdout
        return [l for l in out.splitlines() if l.strip()]


class Service:
    """qn_vpn_run in the client namespace."""

    def __init__(self, binary, tmp):
        self.replies = queue.Queue()
        self.log = open(os.path.join(tmp, "service.log"), "a")
        workdir = os.path.join(tmp, "service")
        os.makedirs(workdir, exist_ok=True)
        self.proc = spawn(CLIENT, binary, os.path.join(tmp, "catalogue.json"), "--probe-url",
                          f"http://{WEB_IP}:{WEB_PORT}/probe", "--resolver", SERVER_IP, cwd=workdir,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                          text=True)
        threading.Thread(target=self.read, daemon=True).start()
        self.ready = self.replies.get(timeout=20)

    def read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            if line.startswith("@") and not line.startswith("@event "):
                self.replies.put(line.strip())
        self.replies.put("@eof")

    def command(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def failed_attempt(self):
        """One attempt of the page's connect sequence that the engine refuses: Stop, then a
        Manual Start on a server that is not in the catalogue."""
        self.command("stop")
        return self.command("start 0 0 0 missing 1 -")


def main(tmp, binary):
    WORLD.remove()
    WORLD.create(tmp, ipv6=False)
    logs = log_files(tmp, "dnsmasq", "doh", "http")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, str(WEB_PORT), logs["http"])
    password = secrets.token_hex(16)
    spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(SERVER_PORT), "-k", password, "-m",
          "aes-256-gcm", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    WORLD.wait_for_ports((WEB_IP, WEB_PORT), (SERVER_IP, SERVER_PORT))
    server = {"type": "shadowsocks", "tag": "proxy", "server": SERVER_IP,
              "server_port": SERVER_PORT, "method": "aes-256-gcm", "password": password}
    with open(os.path.join(tmp, "catalogue.json"), "w") as f:
        json.dump({"servers": [{"id": "near", "config": {"outbounds": [server]}}]}, f)

    check(dns_answered() and tcp_connects(), "before any connect, direct DNS and TCP work")
    service = Service(binary, tmp)
    check(service.ready.startswith("@ready"), "the service is ready: " + service.ready)

    # Strict off: a failed connect holds nothing.
    check(service.command("options 0 0") == "@ok", "options without strict")
    check(service.failed_attempt().startswith("@error "), "a refused connect fails")
    check(tcp_connects() and not table_present(), "without strict a failed connect blocks nothing")

    # Strict on: two failed attempts with the pause between them.
    check(service.command("options 0 1") == "@ok", "options with strict")
    reply = service.failed_attempt()
    check(reply.startswith("@error create service: "), "the first attempt fails: " + reply)
    check(table_present(), "the lockdown table is there after a failed strict connect")
    owner = ns(CLIENT, "nft", "list", "table", *TABLE, check_rc=False).stdout
    check("flags owner" in owner, "the table belongs to the process")
    check(service.command("stop") == "@ok", "the pause begins with a Stop")
    capture = Capture(os.path.join(tmp, "pause.pcap"))
    check(not dns_answered(), "in the pause a DNS query is not answered")
    check(not tcp_connects(), "in the pause a TCP connection is not made")
    leaked = capture.packets()
    check(leaked == [], f"in the pause nothing reached the server namespace: {leaked[:3]}")
    check(service.failed_attempt().startswith("@error "), "the second attempt fails too")
    check(table_present(), "the lockdown is still held after the second attempt")

    # The disconnect (and the give-up after the last attempt) starts the latency-only engine.
    check(service.command("stop") == "@ok", "the disconnect stops")
    check(service.command("start 0 0 0 - 0 -") == "@ok", "the idle probe starts")
    check(not table_present(), "the idle probe ends the lockdown")
    capture = Capture(os.path.join(tmp, "after.pcap"))
    check(dns_answered() and tcp_connects(), "after the disconnect direct DNS and TCP work")
    check(len(capture.packets()) > 0, "the capture sees direct traffic again")

    # Strict off ends it too.
    check(service.command("options 0 1") == "@ok" and service.failed_attempt().startswith("@error")
          and table_present(), "a failed strict connect holds the lockdown again")
    check(service.command("options 0 0") == "@ok", "strict off")
    check(not table_present() and tcp_connects(), "strict off ends the lockdown")

    # A strict connect that succeeds carries traffic: the engine's own sockets reach the server.
    check(service.command("options 0 1") == "@ok" and service.command("stop") == "@ok",
          "strict on again")
    reply = service.command("start 0 0 0 near 1 -")
    check(reply == "@ok", "a strict connect to a working server succeeds: " + reply)
    check(table_present(), "the lockdown is held while connected")
    before = len(lines(logs["http"]))
    code, body = WORLD.curl(f"http://{WEB_IP}:{WEB_PORT}/")
    check(code == 0 and body == "quillnet system test page", f"a fetch goes through ({code})")
    seen = lines(logs["http"])[before:]
    check(seen and CLIENT_IP not in seen, f"the page was fetched by the server, not directly: {seen}")

    # A locked-down process killed outright leaves a working network.
    check(service.command("options 0 1") == "@ok" and service.failed_attempt().startswith("@error")
          and not tcp_connects(), "held again before the kill")
    service.proc.kill()
    service.proc.wait(timeout=10)
    check(wait_for(lambda: not table_present(), timeout=5), "kill -9 removes the table")
    check(dns_answered() and tcp_connects(), "after kill -9 direct DNS and TCP work")



if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    run_test(WORLD, ("nft", "ss-server"), main, os.path.abspath(sys.argv[1]))
