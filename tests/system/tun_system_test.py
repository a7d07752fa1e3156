"""TUN capture end to end, in two network namespaces that this test creates.

client namespace: the engine (qn_engine_run) with a Manual-shaped and a Smart-shaped document;
server namespace: ss-server (the proxy), an HTTP page, a DNS-over-HTTPS endpoint relaying to
dnsmasq, a UDP echo. Checks: curl by name reaches the page through the proxy, the name is
answered over DoH through the tunnel, UDP works, strict routing lets nothing but the proxy's
connection (and the plain lookup of the proxy's own name) reach the server namespace, Stop removes
routes and rules, kill -9 leaves the namespace working and the next start succeeds, and a
selector on "block" carries nothing until a member is selected.

Usage: tun_system_test.py ENGINE_BINARY   (root; exits 77 to skip)
"""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = f"{os.getpid() % 100000}"
CLIENT, SERVER = f"qntc{TAG}", f"qnts{TAG}"
VETH_C, VETH_S = f"qntc{TAG}v", f"qnts{TAG}v"
CLIENT_IP, SERVER_IP = "198.18.0.1", "198.18.0.2"
WEB_IP, DOH_IP = "198.19.1.10", "198.19.1.53"
SS_PORT, UDP_PORT = 8388, 9999
PY = "/usr/bin/python3"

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


def port_open(namespace, address, port):
    return ns(namespace, PY, "-c",
              f"import socket; socket.create_connection(('{address}', {port}), 1)",
              check_rc=False).returncode == 0


def make_world(tmp):
    run("ip", "netns", "add", CLIENT)
    run("ip", "netns", "add", SERVER)
    run("ip", "link", "add", VETH_C, "type", "veth", "peer", "name", VETH_S)
    run("ip", "link", "set", VETH_C, "netns", CLIENT)
    run("ip", "link", "set", VETH_S, "netns", SERVER)
    for name, dev, addr in ((CLIENT, VETH_C, CLIENT_IP), (SERVER, VETH_S, SERVER_IP)):
        ns(name, "ip", "link", "set", "lo", "up")
        ns(name, "ip", "addr", "add", f"{addr}/24", "dev", dev)
        ns(name, "ip", "link", "set", dev, "up")
    ns(CLIENT, "ip", "route", "add", "default", "via", SERVER_IP)
    for addr in (WEB_IP, DOH_IP):
        ns(SERVER, "ip", "addr", "add", f"{addr}/32", "dev", "lo")
    # The client's system resolver is the server namespace's dnsmasq.
    os.makedirs(f"/etc/netns/{CLIENT}", exist_ok=True)
    with open(f"/etc/netns/{CLIENT}/resolv.conf", "w") as f:
        f.write(f"nameserver {SERVER_IP}\n")

    # A CA and a certificate for the DoH address.
    def openssl(*args):
        run("openssl", *args, cwd=tmp)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qn test ca")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "doh.key", "-out", "doh.csr", "-subj", f"/CN={DOH_IP}")
    with open(os.path.join(tmp, "san.ext"), "w") as f:
        f.write(f"subjectAltName=IP:{DOH_IP}\n")
    openssl("x509", "-req", "-in", "doh.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "doh.pem", "-days", "2", "-extfile", "san.ext")

    logs = {k: os.path.join(tmp, k + ".log") for k in ("http", "doh", "dnsmasq", "ss")}
    for path in logs.values():
        open(path, "w").close()
    spawn(SERVER, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
          "--no-hosts", "--bind-interfaces", "--user=root", "--listen-address=127.0.0.1",
          f"--listen-address={SERVER_IP}", "--address=/web.test/" + WEB_IP,
          "--address=/proxy.test/" + SERVER_IP, "--log-queries", "--log-facility=" + logs["dnsmasq"],
          f"--pid-file={tmp}/dnsmasq.pid")
    peers = os.path.join(HERE, "tun_peers.py")
    spawn(SERVER, PY, peers, "http", WEB_IP, "8080", logs["http"])
    spawn(SERVER, PY, peers, "doh", DOH_IP, f"{tmp}/doh.pem", f"{tmp}/doh.key", "127.0.0.1:53",
          logs["doh"])
    spawn(SERVER, PY, peers, "udpecho", WEB_IP, str(UDP_PORT))
    password = secrets.token_hex(16)
    ss = open(logs["ss"], "w")
    spawn(SERVER, "ss-server", "-s", SERVER_IP, "-p", str(SS_PORT), "-k", password, "-m",
          "aes-256-gcm", "-u", "-v", stdout=ss, stderr=subprocess.STDOUT)
    for addr, port in ((WEB_IP, 8080), (DOH_IP, 443), (SERVER_IP, SS_PORT)):
        if not wait_for(lambda: port_open(SERVER, addr, port)):
            raise RuntimeError(f"peer on {addr}:{port} did not start")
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


def curl(url, timeout=8):
    r = ns(CLIENT, "curl", "-sS", "--max-time", str(timeout), url, check_rc=False,
           timeout=timeout + 5)
    return r.returncode, r.stdout


def udp_echo():
    code = (f"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3);"
            f"s.sendto(b'quillnet-udp', ('{WEB_IP}', {UDP_PORT})); print(s.recv(100).decode())")
    r = ns(CLIENT, PY, "-c", code, check_rc=False)
    return r.stdout.strip()


def lines(path):
    with open(path) as f:
        return [l.strip() for l in f if l.strip()]


def our_rules():
    out = ns(CLIENT, "ip", "rule", "show").stdout + ns(CLIENT, "ip", "-6", "rule", "show",
                                                       check_rc=False).stdout
    return [l for l in out.splitlines() if l.split(":")[0] in ("9000", "9001", "9002")]


def main(binary):
    password, logs = make_world(TMP)
    page = "quillnet system test page"

    pcap = os.path.join(TMP, "veth.pcap")
    dump = spawn(SERVER, "tcpdump", "-i", VETH_S, "-nn", "-U", "-w", pcap, "not", "arp",
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # tcpdump says "listening on …" once the capture runs.
    dump.stderr.readline()

    engine = Engine(binary, TMP, document(password), "manual")
    check(engine.first == "started", f"engine starts ({engine.first})")
    code, body = curl("http://web.test:8080/")
    check(code == 0 and body.strip() == page, f"curl by name through the tunnel ({code})")
    peers = lines(logs["http"])
    check(peers and CLIENT_IP not in peers, f"the page saw only the proxy ({peers})")
    check(any("connect to" in l for l in lines(logs["ss"])), "the proxy carried connections")
    check("web.test" in lines(logs["doh"]), "the name was answered over DoH")
    dnsmasq = lines(logs["dnsmasq"])
    check(not any("web.test from " + CLIENT_IP in l for l in dnsmasq),
          "no query for the page's name reached the system resolver directly")
    check(udp_echo() == "quillnet-udp", "a UDP exchange through the tunnel")
    check(len(our_rules()) >= 2, "rules installed while running")

    check(engine.stop() == "closed", "engine closes on SIGTERM")
    time.sleep(0.5)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=5)
    check(our_rules() == [], f"rules removed on close ({our_rules()})")
    check(ns(CLIENT, "ip", "link", "show", "quillnet-tun", check_rc=False).returncode != 0,
          "device removed on close")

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

    code, body = curl(f"http://{WEB_IP}:8080/")
    check(code == 0 and lines(logs["http"])[-1] == CLIENT_IP, "direct traffic works after Stop")

    # kill -9 while connected: the namespace keeps working and the next start clears leftovers.
    crashed = Engine(binary, TMP, document(password), "manual")
    check(crashed.first == "started", "engine starts again")
    check(curl("http://web.test:8080/")[0] == 0, "connected before the kill")
    crashed.kill()
    code, body = curl(f"http://{WEB_IP}:8080/")
    check(code == 0 and lines(logs["http"])[-1] == CLIENT_IP, "direct traffic works after kill -9")
    again = Engine(binary, TMP, document(password), "manual")
    check(again.first == "started", f"the next start succeeds ({again.first})")
    rules = our_rules()
    check(len([r for r in rules if r.startswith("9002") and "lookup" in r]) == 2,
          f"leftover rules were replaced, not doubled ({rules})")
    check(curl("http://web.test:8080/")[0] == 0, "traffic works after the restart")
    check(again.stop() == "closed", "closes again")
    check(our_rules() == [], "rules removed")

    # Smart: the selector starts on "block"; nothing passes until a member is selected.
    smart = Engine(binary, TMP, document(password, smart=True), "smart")
    check(smart.first == "started", "smart document starts")
    before = len(lines(logs["http"]))
    check(curl(f"http://{WEB_IP}:8080/", timeout=4)[0] != 0, "no traffic while on block")
    check(len(lines(logs["http"])) == before or
          CLIENT_IP not in lines(logs["http"])[before:], "nothing leaked around the block")
    check(smart.command("select selector srv1") == "selected", "select the member")
    code, body = curl("http://web.test:8080/")
    check(code == 0 and body.strip() == page, f"traffic flows after selecting ({code})")
    check(smart.stop() == "closed", "smart closes")


def cleanup():
    for p in processes:
        if p.poll() is None:
            p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    for name in (CLIENT, SERVER):
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    shutil.rmtree(f"/etc/netns/{CLIENT}", ignore_errors=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root to create network namespaces")
        sys.exit(77)
    for tool in ("ip", "ss-server", "dnsmasq", "curl", "tcpdump", "openssl"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    if not os.path.exists("/dev/net/tun"):
        print("skipped: /dev/net/tun is missing")
        sys.exit(77)
    probe = subprocess.run(["ip", "netns", "add", f"qntp{TAG}"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot create network namespaces: " + probe.stderr.decode().strip())
        sys.exit(77)
    subprocess.run(["ip", "netns", "del", f"qntp{TAG}"], capture_output=True)
    TMP = tempfile.mkdtemp(prefix="qn-tun-")
    try:
        main(sys.argv[1])
    except Exception as e:  # a broken world is a failure, with the reason
        failures.append(f"error: {e}")
        print(f"FAIL error: {e}", flush=True)
    finally:
        cleanup()
    if failures:
        print(f"{len(failures)} check(s) failed; logs in {TMP}")
        sys.exit(1)
    shutil.rmtree(TMP, ignore_errors=True)
    print("all checks passed")
