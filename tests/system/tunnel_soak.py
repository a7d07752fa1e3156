"""Load and soak through the TUN device, in two network namespaces this script creates (root).
Not a test of the suite: scripts/soak runs it.

client namespace: qn_vpn_run (one VPNService, Manual mode over a shadowsocks server); server
namespace: ss-server, a TCP echo server, the page, the latency probe and DNS over HTTPS.

  connections N SECONDS   N connections at once through the tunnel to the echo server, each
                          sending a numbered line every second for SECONDS and checking that it
                          comes back whole; the service's descriptors, threads and memory are
                          sampled meanwhile
  cycles N                N connect/disconnect cycles (start, a fetch through the tunnel every
                          tenth cycle, stop); after each stop: no device, no rule of ours, every
                          routing table as before, and the service's descriptors, threads and
                          resident memory; after 20 warm-up cycles none of them may grow

Prints the figures as "figure: ..." lines and exits 1 if anything was dropped or leaked.

Usage: tunnel_soak.py QN_VPN_RUN connections [N=1000] [SECONDS=60] | cycles [N=200]
"""

import json
import os
import secrets
import subprocess
import sys
import threading
import time

from netns_world import (DOH_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, log_files, ns,
                         run_test, spawn)
import engine_start_faults_test
import vpn_system_test

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_PEERS = os.path.join(HERE, "load_peers.py")
WORLD = World("qns")
CLIENT, SERVER = WORLD.client, WORLD.server
Service = vpn_system_test.Service
SS_PORT, ECHO_PORT = 8388, 7000
PAGE = "quillnet system test page"
WARM_UP = 20


def figure(text):
    print("figure: " + text, flush=True)


def make_world(tmp):
    WORLD.create(tmp, ipv6=False)
    logs = log_files(tmp, "http", "probe", "doh", "dnsmasq", "ss")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8081", logs["probe"])
    spawn(SERVER, PY, LOAD_PEERS, "echo", WEB_IP, str(ECHO_PORT))
    password = secrets.token_hex(16)
    # Quiet: a verbose ss-server writes a line per connection, 1,000 at a time.
    spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(SS_PORT), "-k", password, "-m",
          "aes-256-gcm", stdout=open(logs["ss"], "w"), stderr=subprocess.STDOUT)
    WORLD.wait_for_ports((WEB_IP, 8080), (WEB_IP, 8081), (WEB_IP, ECHO_PORT), (DOH_IP, 443),
                         (SERVER_IP, SS_PORT))
    server = {"type": "shadowsocks", "tag": "proxy", "server": SERVER_IP, "server_port": SS_PORT,
              "method": "aes-256-gcm", "password": password}
    with open(os.path.join(tmp, "catalogue.json"), "w") as f:
        json.dump({"servers": [{"id": "ss", "config": {"outbounds": [server]}}]}, f)


def start_service(binary, tmp):
    service = Service.in_workdir(binary, tmp, vpn_system_test.NO_WARP, f"http://{WEB_IP}:8081/",
                                 CLIENT)
    if not service.ready.startswith("@ready"):
        raise RuntimeError(f"the service did not start: {service.ready}")
    return service


def usage(pid):
    """Open descriptors, threads and resident memory (KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    return fds, int(status["Threads"]), int(status["VmRSS"])


def connections(tmp, binary, count=1000, seconds=60):
    count, seconds = int(count), int(seconds)
    make_world(tmp)
    service = start_service(binary, tmp)
    check(service.start(0, False, False, "ss", True, [DOH_IP]) == "@ok", "Manual start")
    check(WORLD.curl("http://web.test:8080/")[1] == PAGE, "a fetch through the tunnel")
    pid = service.proc.pid
    samples, done = [], threading.Event()

    def sample():
        while not done.wait(1.0):
            try:
                samples.append(usage(pid))
            except (OSError, KeyError):
                pass
    threading.Thread(target=sample, daemon=True).start()
    began = time.monotonic()
    load = ns(CLIENT, PY, LOAD_PEERS, "load", WEB_IP, str(ECHO_PORT), str(count), str(seconds),
              timeout=seconds + 120)
    done.set()
    wall = time.monotonic() - began
    result = json.loads(load.stdout.strip().splitlines()[-1])
    figure(f"{count} connections for {seconds} s: {json.dumps(result)} ({wall:.0f} s wall)")
    if samples:
        figure("service during the load: descriptors max %d, threads max %d, resident max "
               "%.1f MiB" % (max(s[0] for s in samples), max(s[1] for s in samples),
                             max(s[2] for s in samples) / 1024))
    check(result["opened"] == count and result["failed"] == 0, "every connection opened")
    check(result["completed"] == count and result["wrong"] == 0,
          "every connection lasted the whole run with every line back whole")
    check(result["lines_back"] == result["lines_sent"] == count * seconds,
          f"nothing dropped ({result['lines_back']} of {count * seconds} lines)")
    check(service.command("stop") == "@ok" and not WORLD.tun_present(), "stops")
    after = usage(pid)
    figure("service after stop: descriptors %d, threads %d, resident %.1f MiB"
           % (after[0], after[1], after[2] / 1024))
    check(service.quit() == ("@closed", 0), "closes cleanly")


def cycles(tmp, binary, count=200):
    count = int(count)
    make_world(tmp)
    routing = engine_start_faults_test.routing_state
    before = routing(CLIENT)
    service = start_service(binary, tmp)
    pid = service.proc.pid
    history, bad, began = [], [], time.monotonic()
    for n in range(count):
        if service.start(0, False, False, "ss", True, [DOH_IP]) != "@ok":
            bad.append(f"cycle {n}: start failed")
            break
        if not (WORLD.tun_present() and len(WORLD.our_rules()) >= 2):
            bad.append(f"cycle {n}: no device or rules while connected")
        if n % 10 == 0 and WORLD.curl("http://web.test:8080/")[1] != PAGE:
            bad.append(f"cycle {n}: the fetch through the tunnel failed")
        service.command("stop")
        if WORLD.tun_present() or WORLD.our_rules() or routing(CLIENT) != before:
            bad.append(f"cycle {n}: device, rule or route left after stop")
        history.append(usage(pid))
    wall = time.monotonic() - began
    check(not bad, f"every cycle connected and cleaned up ({bad[:3]})")
    if len(history) > WARM_UP:
        warm, end = history[WARM_UP - 1], history[-1]
        tail = history[-min(100, len(history) - WARM_UP):]
        figure(f"{len(history)} cycles in {wall:.0f} s ({wall / len(history):.2f} s each)")
        figure(f"descriptors after warm-up / end / max: {warm[0]} / {end[0]} / "
               f"{max(h[0] for h in history[WARM_UP:])}")
        figure(f"threads after warm-up / end / max: {warm[1]} / {end[1]} / "
               f"{max(h[1] for h in history[WARM_UP:])}")
        figure("resident after warm-up -> end: %.1f -> %.1f MiB (last %d cycles %.1f .. %.1f)"
               % (warm[2] / 1024, end[2] / 1024, len(tail), min(h[2] for h in tail) / 1024,
                  max(h[2] for h in tail) / 1024))
        check(end[0] <= warm[0], "no descriptor leaked")
        check(end[1] <= warm[1], "no thread leaked")
        # Allocator noise allowed; a leak per cycle shows as steady growth over the run.
        check(end[2] <= warm[2] + 8 * 1024, "resident memory did not grow past 8 MiB")
    check(service.quit() == ("@closed", 0), "closes cleanly")


if __name__ == "__main__":
    binary, what, args = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    run_test(WORLD, ("ss-server",), {"connections": connections, "cycles": cycles}[what], binary,
             *args)
