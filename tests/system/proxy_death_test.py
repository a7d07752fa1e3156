"""A proxy that dies in the middle of a download through the tunnel, in two network namespaces
this test creates.

client namespace: qn_vpn_run (one VPNService, driven on its standard input) in Smart mode over
two shadowsocks servers of the same operator; server namespace: ss-server "ss-a" (fast) and
ss-server "ss-b" behind a relay adding 0.3 s, a page that streams a large body, the latency probe
and DNS over HTTPS.

Checks: Smart picks ss-a and a download runs through it; killing ss-a's process ends the download
(it does not hang), the service stays up with its device and rules; the next latency test shows 0
for ss-a and a delay for ss-b, Smart announces and selects ss-b, and a fetch goes through ss-b.

Usage: proxy_death_test.py QN_VPN_RUN   (root; exits 77 to skip)
"""

import json
import os
import secrets
import subprocess
import sys
import time

from netns_world import (DOH_IP, PEERS, PY, SERVER_IP, WEB_IP, World, check, lines, log_files,
                         run_test, spawn, wait_for)
import vpn_system_test

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_PEERS = os.path.join(HERE, "load_peers.py")
WORLD = World("qnd")
CLIENT, SERVER = WORLD.client, WORLD.server
Service = vpn_system_test.Service
SS_A, SS_B, RELAY_B, STREAM_PORT = 8388, 8389, 8390, 8082
ASN = "64510"
PAGE = "quillnet system test page"


def make_world(tmp):
    WORLD.create(tmp, ipv6=False)
    logs = log_files(tmp, "http", "probe", "doh", "dnsmasq", "a", "b", "stream")
    WORLD.start_dns(tmp, logs["dnsmasq"], logs["doh"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, PEERS, "http", WEB_IP, "8081", logs["probe"])
    spawn(SERVER, PY, LOAD_PEERS, "stream", WEB_IP, str(STREAM_PORT), logs["stream"])
    password = secrets.token_hex(16)
    proxies = {}
    for port, name in ((SS_A, "a"), (SS_B, "b")):
        out = open(logs[name], "w")
        proxies[name] = spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(port), "-k",
                              password, "-m", "aes-256-gcm", "-v", stdout=out,
                              stderr=subprocess.STDOUT)
    spawn(SERVER, PY, PEERS, "delayrelay", SERVER_IP, str(RELAY_B), f"{SERVER_IP}:{SS_B}", "0.3")
    WORLD.wait_for_ports((WEB_IP, 8080), (WEB_IP, 8081), (WEB_IP, STREAM_PORT), (DOH_IP, 443),
                         (SERVER_IP, SS_A), (SERVER_IP, SS_B), (SERVER_IP, RELAY_B))
    return password, logs, proxies


def catalogue(password):
    a = {"type": "shadowsocks", "tag": "proxy", "server": SERVER_IP, "server_port": SS_A,
         "method": "aes-256-gcm", "password": password}
    b = dict(a, server_port=RELAY_B)
    return {"servers": [{"id": "ss-a", "config": {"outbounds": [a]}, "operators": ["op1"]},
                        {"id": "ss-b", "config": {"outbounds": [b]}, "operators": ["op1"]}],
            "operators": {"op1": "Operator One"}, "asns": {"op1": ASN}}


def carried(log, before):
    return [l for l in lines(log)[before:] if f"{WEB_IP}:8080" in l]


def main(tmp, binary):
    password, logs, proxies = make_world(tmp)
    with open(os.path.join(tmp, "catalogue.json"), "w") as f:
        json.dump(catalogue(password), f)
    service = Service.in_workdir(binary, tmp, vpn_system_test.NO_WARP, f"http://{WEB_IP}:8081/",
                                 CLIENT)
    check(service.ready.startswith("@ready"), f"the service starts ({service.ready})")

    mark = service.mark()
    check(service.start(1, True, False, "", True, [DOH_IP]) == "@ok", "Smart start")
    chosen = service.wait_event("smartServerId", lambda p: True, mark)
    check(chosen == "ss-a", f"Smart picks the faster server ({chosen})")

    download = spawn(CLIENT, "curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                     "--max-time", "60", f"http://{WEB_IP}:{STREAM_PORT}/big",
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The download is under way once the proxy has opened the stream's connection.
    check(wait_for(lambda: any(f"{WEB_IP}:{STREAM_PORT}" in l for l in lines(logs["a"])), 10),
          "the download goes through ss-a")
    time.sleep(1.0)
    proxies["a"].kill()
    proxies["a"].wait()
    killed = time.monotonic()
    try:
        out, err = download.communicate(timeout=30)
        ended = time.monotonic() - killed
        received = int(out or 0)
        check(download.returncode != 0 and 0 < received < (1 << 30),
              f"the download ends, short, when the proxy dies ({download.returncode}, "
              f"{received} bytes, {ended:.1f} s after the kill: {err.strip()})")
    except subprocess.TimeoutExpired:
        check(False, "the download ends when the proxy dies (still running 30 s later)")
        download.kill()

    check(service.command("busy") == "@ok idle", "the service still answers")
    check(WORLD.tun_present() and len(WORLD.our_rules()) >= 2, "device and rules stay")

    mark = service.mark()
    check(service.command("readping") == "@ok", "a latency test is asked for")
    ping = service.wait_event("ping", lambda p: p.get("ss-a") == 0 and p.get("ss-b", 0) > 0,
                              mark)
    check(ping is not None,
          f"the dead server shows 0, the other a delay ({service.named('ping', mark)[-1:]})")
    moved = service.wait_event("smartServerId", lambda p: True, mark)
    check(moved == "ss-b", f"Smart moves to the live server ({moved})")
    before = len(lines(logs["b"]))
    code, body = WORLD.curl("http://web.test:8080/")
    check(code == 0 and body == PAGE, f"a fetch after the move ({code})")
    check(carried(logs["b"], before), "ss-b carried it")

    check(service.command("stop") == "@ok" and not WORLD.tun_present(), "stops")
    check(WORLD.our_rules() == [], "no rule remains")
    check(service.quit() == ("@closed", 0), "the service closes cleanly")


if __name__ == "__main__":
    run_test(WORLD, ("ss-server",), main, os.path.abspath(sys.argv[1]))
