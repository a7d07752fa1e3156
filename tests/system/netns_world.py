"""The namespace world of the TUN and VPN system tests: a client and a server namespace joined by
a veth, the server answering DNS (dnsmasq, and DNS over HTTPS relaying to it), the checks' log,
the peers' processes, and the run's skip, clean-up and verdict.

Names carry the process id: runs side by side do not meet, and the leftovers of an interrupted run
(its process gone) are found by name and removed before starting.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
CLIENT_IP, SERVER_IP = "198.18.0.1", "198.18.0.2"
WEB_IP, DOH_IP = "198.19.1.10", "198.19.1.53"
PEERS = os.path.join(HERE, "tun_peers.py")

failures = []
processes = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(*cmd, check_rc=True, timeout=20, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.returncode}: {r.stderr.strip()}")
    return r


def ns(name, *cmd, **kw):
    return run("ip", "netns", "exec", name, *cmd, **kw)


def spawn(name, *cmd, **kw):
    p = subprocess.Popen(["ip", "netns", "exec", name, *cmd], **kw)
    processes.append(p)
    return p


def wait_for(predicate, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return False


def lines(path):
    with open(path) as f:
        return [l.strip() for l in f if l.strip()]


def log_files(tmp, *names):
    """Empty log files NAME.log in TMP, by name."""
    logs = {name: os.path.join(tmp, name + ".log") for name in names}
    for path in logs.values():
        open(path, "w").close()
    return logs


def port_open(namespace, address, port):
    return ns(namespace, PY, "-c",
              f"import socket; socket.create_connection(('{address}', {port}), 1)",
              check_rc=False).returncode == 0


class World:
    """`prefix` (three letters) names this test's namespaces: <prefix>c<pid> for the client,
    <prefix>s<pid> for the server, <prefix>w<pid> for a WireGuard device if the test makes one."""

    def __init__(self, prefix, tag=None):
        self.prefix = prefix
        self.tag = tag or str(os.getpid())
        self.client, self.server = f"{prefix}c{self.tag}", f"{prefix}s{self.tag}"
        self.veth_c, self.veth_s = self.client + "v", self.server + "v"
        self.wg = f"{prefix}w{self.tag}"

    def create(self, tmp, ipv6=True):
        run("ip", "netns", "add", self.client)
        run("ip", "netns", "add", self.server)
        if not ipv6:
            for name in (self.client, self.server):
                ns(name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
                ns(name, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
        run("ip", "link", "add", self.veth_c, "type", "veth", "peer", "name", self.veth_s)
        run("ip", "link", "set", self.veth_c, "netns", self.client)
        run("ip", "link", "set", self.veth_s, "netns", self.server)
        for name, dev, addr in ((self.client, self.veth_c, CLIENT_IP),
                                (self.server, self.veth_s, SERVER_IP)):
            ns(name, "ip", "link", "set", "lo", "up")
            ns(name, "ip", "addr", "add", f"{addr}/24", "dev", dev)
            ns(name, "ip", "link", "set", dev, "up")
        ns(self.client, "ip", "route", "add", "default", "via", SERVER_IP)
        for addr in (WEB_IP, DOH_IP):
            ns(self.server, "ip", "addr", "add", f"{addr}/32", "dev", "lo")
        # The client's system resolver is the server namespace's dnsmasq.
        os.makedirs(f"/etc/netns/{self.client}", exist_ok=True)
        with open(f"/etc/netns/{self.client}/resolv.conf", "w") as f:
            f.write(f"nameserver {SERVER_IP}\n")
        self._certificate(tmp)

    @staticmethod
    def _certificate(tmp):
        """A CA (ca.pem) and a certificate for the DoH address (doh.pem, doh.key) in `tmp`."""
        def openssl(*args):
            run("openssl", *args, cwd=tmp)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                "/CN=qn test ca")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "doh.key", "-out", "doh.csr", "-subj", f"/CN={DOH_IP}")
        with open(os.path.join(tmp, "san.ext"), "w") as f:
            f.write(f"subjectAltName=IP:{DOH_IP}\n")
        openssl("x509", "-req", "-in", "doh.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "doh.pem", "-days", "2", "-extfile", "san.ext")

    def start_dns(self, tmp, dnsmasq_log, doh_log, *records):
        """dnsmasq answers web.test and proxy.test, and RECORDS (dnsmasq --address values);
        the DoH endpoint relays to it."""
        spawn(self.server, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
              "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root",
              "--listen-address=127.0.0.1", f"--listen-address={SERVER_IP}",
              "--address=/web.test/" + WEB_IP, "--address=/proxy.test/" + SERVER_IP,
              *("--address=" + r for r in records),
              "--log-queries", "--log-facility=" + dnsmasq_log, f"--pid-file={tmp}/dnsmasq.pid")
        spawn(self.server, PY, PEERS, "doh", DOH_IP, f"{tmp}/doh.pem", f"{tmp}/doh.key",
              "127.0.0.1:53", doh_log)

    def wait_for_ports(self, *ports):
        for addr, port in ports:
            if not wait_for(lambda: port_open(self.server, addr, port)):
                raise RuntimeError(f"peer on {addr}:{port} did not start")

    def curl(self, url, timeout=8):
        r = ns(self.client, "curl", "-sS", "--max-time", str(timeout), url, check_rc=False,
               timeout=timeout + 5)
        return r.returncode, r.stdout.strip()

    def udp_burst(self, address, port, count=64, size=1200):
        """Sends COUNT numbered datagrams to a UDP echo back to back, then collects the echoes for
        a few seconds; returns how many came back intact."""
        code = (f"import socket\n"
                f"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)\n"
                f"sent = {{i: (b'%05d' % i) * ({size} // 5) for i in range({count})}}\n"
                f"for d in sent.values(): s.sendto(d, ('{address}', {port}))\n"
                f"back = set()\n"
                f"try:\n"
                f"    while len(back) < len(sent):\n"
                f"        d = s.recv(65536)\n"
                f"        i = int(d[:5])\n"
                f"        if sent.get(i) == d: back.add(i)\n"
                f"except (socket.timeout, ValueError):\n"
                f"    pass\n"
                f"print(len(back))\n")
        r = ns(self.client, PY, "-c", code, check_rc=False)
        return int(r.stdout.strip() or 0)

    def our_rules(self):
        out = ns(self.client, "ip", "rule", "show").stdout + ns(
            self.client, "ip", "-6", "rule", "show", check_rc=False).stdout
        return [l for l in out.splitlines() if l.split(":")[0] in ("9000", "9001", "9002")]

    def tun_present(self):
        return ns(self.client, "ip", "link", "show", "quillnet-tun",
                  check_rc=False).returncode == 0

    def remove(self):
        for name in (self.client, self.server):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(f"/etc/netns/{self.client}", ignore_errors=True)
        # wireguard-go's control socket lives in a folder shared by every namespace.
        leftover = f"/var/run/wireguard/{self.wg}.sock"
        if os.path.exists(leftover):
            os.unlink(leftover)

    def remove_leftovers(self):
        names = subprocess.run(["ip", "netns", "list"], capture_output=True,
                               text=True).stdout.split()
        if os.path.isdir("/var/run/wireguard"):
            names += [n[:-5] for n in os.listdir("/var/run/wireguard") if n.endswith(".sock")]
        for name in names:
            tag = name[4:]
            if (name[:3] == self.prefix and name[3:4] in "csw" and tag.isdigit()
                    and not os.path.exists(f"/proc/{tag}")):
                World(self.prefix, tag).remove()


def stop_processes():
    for p in processes:
        if p.poll() is None:
            p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


def run_test(world, tools, main, *args):
    """Skips (exit 77) without root, a tool or namespaces; otherwise runs main(tmp, *args),
    removes the world and exits 1 if any check failed."""
    if os.geteuid() != 0:
        print("skipped: needs root to create network namespaces")
        sys.exit(77)
    for tool in ("ip", "dnsmasq", "curl", "tcpdump", "openssl", *tools):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    if not os.path.exists("/dev/net/tun"):
        print("skipped: /dev/net/tun is missing")
        sys.exit(77)
    world.remove_leftovers()
    probe = subprocess.run(["ip", "netns", "add", world.client], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot create network namespaces: " + probe.stderr.decode().strip())
        sys.exit(77)
    subprocess.run(["ip", "netns", "del", world.client], capture_output=True)
    tmp = tempfile.mkdtemp(prefix=f"qn-{world.prefix}-")
    try:
        main(tmp, *args)
    except Exception as e:  # a broken world is a failure, with the reason
        failures.append(f"error: {e}")
        print(f"FAIL error: {e}", flush=True)
    finally:
        stop_processes()
        world.remove()
    if failures:
        print(f"{len(failures)} check(s) failed; logs in {tmp}")
        sys.exit(1)
    shutil.rmtree(tmp, ignore_errors=True)
    print("all checks passed")
