"""TUN data-plane benchmark, side by side in one run, in namespaces it creates (root).

Paths from the client namespace to an iperf3 server in the server namespace:
  plain    - the veth path without any tunnel (the limit)
  ss-local - shadowsocks-libev's own client (ss-tunnel forwarding a local port) to ss-server
  tun      - the engine capturing with the TUN device, through its shadowsocks outbound

Reports TCP throughput both ways (iperf3, 5 s each; "down" is iperf3 -R), for each the CPU seconds
per GiB carried that the path's client process (ss-tunnel, or the engine) spent, and the time of a
small HTTP exchange (median of 20). With RUNS above 1 the three paths take their turns run by run
(the engine started anew in each), every run is printed, then the medians.
Usage: bench/tun/tun_bench.py ENGINE_BINARY [RUNS=1]   (build qn_engine_run in a Release build)
"""

import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/system"))
import netns_world  # noqa: E402
import tun_system_test as world  # noqa: E402

PY = "/usr/bin/python3"


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def iperf(port=5201, host=world.WEB_IP, reverse=False):
    """Throughput in Gbit/s and the bytes received."""
    r = world.ns(world.CLIENT, "iperf3", "-c", host, "-p", str(port), "-t", "5", "-J",
                 *(["-R"] if reverse else []), timeout=30)
    received = json.loads(r.stdout)["end"]["sum_received"]
    return received["bits_per_second"] / 1e9, received["bytes"]


def measure(url, port=5201, host=world.WEB_IP, pid=None):
    """Upload and download throughput, each with the CPU seconds per GiB carried that the path's
    client process spent (None without one), and the HTTP exchange time of one path."""
    out = []
    for reverse in (False, True):
        before = cpu_seconds(pid) if pid else 0
        rate, carried = iperf(port, host, reverse=reverse)
        out += [rate, (cpu_seconds(pid) - before) / (carried / 2**30) if pid else None]
    return (*out, http_ms(url))


def http_ms(url):
    code = ("import time, urllib.request\n"
            "t=[]\n"
            "for _ in range(20):\n"
            "    s=time.perf_counter(); urllib.request.urlopen(%r).read(); "
            "t.append((time.perf_counter()-s)*1000)\n"
            "t.sort(); print(t[len(t)//2])\n") % url
    return float(world.ns(world.CLIENT, PY, "-c", code, timeout=60).stdout)


def main(tmp, binary, runs="1"):
    password, _ = world.make_world(tmp)
    # iperf3 complains on stderr of the readiness probes' empty connections.
    world.spawn(world.SERVER, "iperf3", "-s", "-B", world.WEB_IP, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    world.wait_for(lambda: netns_world.port_open(world.SERVER, world.WEB_IP, 5201))
    page = f"http://{world.WEB_IP}:8080/"

    tunnel = world.spawn(world.CLIENT, "ss-tunnel", "-s", world.SERVER_IP, "-p", str(world.SS_PORT),
                         "-k", password, "-m", "aes-256-gcm", "-b", "127.0.0.1", "-l", "15201",
                         "-L", f"{world.WEB_IP}:5201", stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    world.spawn(world.CLIENT, "ss-tunnel", "-s", world.SERVER_IP, "-p", str(world.SS_PORT), "-k",
                password, "-m", "aes-256-gcm", "-b", "127.0.0.1", "-l", "18080", "-L",
                f"{world.WEB_IP}:8080", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    world.wait_for(lambda: netns_world.port_open(world.CLIENT, "127.0.0.1", 15201))

    print(f"load average at the start: {os.getloadavg()}", flush=True)
    runs = int(runs)
    figures = {"plain": [], "ss-local": [], "tun": []}
    for run in range(runs):
        # The plain path only while no engine captures.
        figures["plain"].append(measure(page))
        figures["ss-local"].append(measure("http://127.0.0.1:18080/", 15201, "127.0.0.1",
                                           tunnel.pid))
        engine = world.Engine(binary, tmp, world.document(password), f"bench{run}")
        if engine.first != "started":
            raise RuntimeError("engine did not start: " + engine.first)
        figures["tun"].append(measure(page, pid=engine.proc.pid))
        engine.stop()
        if runs > 1:
            table(f"run {run + 1}", {name: rows[-1] for name, rows in figures.items()})
    print(f"load average at the end: {os.getloadavg()}", flush=True)
    median = {name: [statistics.median(column) if None not in column else None
                     for column in zip(*rows)] for name, rows in figures.items()}
    table(f"median of {runs}" if runs > 1 else "", median)


def table(title, rows):
    """One line per path: its upload, download and HTTP figures against the plain path's."""
    if title:
        print(title)
    plain = rows["plain"]
    print(f"{'path':10} {'up Gbit/s':>10} {'of plain':>9} {'CPU s/GiB':>10} {'down Gbit/s':>12} "
          f"{'of plain':>9} {'CPU s/GiB':>10} {'http ms':>8} {'added ms':>9}")

    def cpu(cost):
        return f"{cost:10.2f}" if cost is not None else f"{'-':>10}"

    for name, (up, up_cost, down, down_cost, ms) in rows.items():
        print(f"{name:10} {up:10.2f} {up / plain[0] * 100:8.0f}% {cpu(up_cost)} {down:12.2f} "
              f"{down / plain[2] * 100:8.0f}% {cpu(down_cost)} {ms:8.2f} {ms - plain[4]:9.2f}",
              flush=True)


if __name__ == "__main__":
    netns_world.run_test(world.WORLD, ("ss-server", "ss-tunnel", "iperf3"), main, *sys.argv[1:3])
