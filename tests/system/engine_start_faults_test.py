"""An engine start that fails part-way leaves nothing behind, in a network namespace this test
creates: no device, no rule of ours, the routing tables as they were, and the next start works.

Faults: the device name already taken by a link that is not a TUN device; the listen port of a
second inbound taken by another process (the TUN device is up by then and must go again); no
permission to create a TUN device (the engine run as an unprivileged user).

Usage: engine_start_faults_test.py ENGINE_BINARY   (root; exits 77 to skip)
"""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys

from netns_world import PY, World, check, ns, run_test, spawn

WORLD = World("qnf")
CLIENT = WORLD.client
TUN = "quillnet-tun"


def document(listen_port=None):
    inbounds = [{"type": "tun", "tag": "tun-in", "interface_name": TUN,
                 "inet4_address": "172.19.0.1/28", "auto_route": True, "strict_route": True,
                 "stack": "mixed"}]
    if listen_port is not None:
        inbounds.append({"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                         "listen_port": listen_port})
    return json.dumps({
        "dns": {"servers": [{"tag": "dns-direct", "address": "127.0.0.1", "detour": "direct"}]},
        "inbounds": inbounds,
        "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
        "route": {"final": "direct", "auto_detect_interface": True},
    })


def routing_state(namespace=CLIENT):
    """Every route of every table and every rule, v4 and v6, of a namespace as text."""
    out = []
    for family in ("-4", "-6"):
        out.append(ns(namespace, "ip", family, "route", "show", "table", "all",
                      check_rc=False).stdout)
        out.append(ns(namespace, "ip", family, "rule", "show", check_rc=False).stdout)
    return "".join(out)


def links():
    return sorted(l.split(":")[1].strip().split("@")[0] for l in
                  ns(CLIENT, "ip", "-o", "link", "show").stdout.splitlines())


class Run:
    """One qn_engine_run in the client namespace; `first` is its first line."""

    def __init__(self, binary, tmp, name, doc, user=None):
        path = os.path.join(tmp, name + ".json")
        with open(path, "w") as f:
            f.write(doc)
        workdir = os.path.join(tmp, name)
        os.makedirs(workdir, exist_ok=True)
        cmd = [binary, path, workdir]
        if user:
            os.chmod(tmp, 0o755)
            os.chmod(path, 0o644)
            shutil.chown(workdir, user.pw_uid, user.pw_gid)
            cmd = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                   "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", *cmd]
        self.log = open(os.path.join(tmp, name + ".log"), "w")
        self.proc = spawn(CLIENT, *cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=self.log, text=True)
        self.first = self.proc.stdout.readline().strip()

    def exit_code(self):
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.readline().strip()
        return out, self.exit_code()


def failed_start(binary, tmp, name, doc, before, expected, user=None):
    engine = Run(binary, tmp, name, doc, user)
    check(engine.first.startswith("error: ") and expected in engine.first,
          f"{name}: the start fails naming the cause ({engine.first})")
    check(engine.exit_code() == 1, f"{name}: the engine exits with status 1")
    check(WORLD.our_rules() == [], f"{name}: no rule of ours remains ({WORLD.our_rules()})")
    after = routing_state()
    check(after == before, f"{name}: routes and rules as before the start")


def works(binary, tmp, name, doc, before):
    engine = Run(binary, tmp, name, doc)
    check(engine.first == "started", f"{name}: the next start works ({engine.first})")
    check(WORLD.tun_present() and len(WORLD.our_rules()) >= 2,
          f"{name}: device and rules while running")
    check(engine.stop() == ("closed", 0), f"{name}: closes")
    check(not WORLD.tun_present() and routing_state() == before,
          f"{name}: nothing remains after closing")


def main(tmp, binary):
    WORLD.create(tmp, ipv6=False)
    before = routing_state()
    base_links = links()

    # The name belongs to a veth link: opening the device must not touch it or leave anything.
    ns(CLIENT, "ip", "link", "add", TUN, "type", "veth", "peer", "name", "qnfpeer")
    failed_start(binary, tmp, "name-taken", document(), before,
                 f"inbound/tun[tun-in]: create interface {TUN}: ")
    check("veth" in ns(CLIENT, "ip", "-d", "link", "show", TUN).stdout,
          "the veth link is still there, untouched")
    ns(CLIENT, "ip", "link", "del", TUN)
    check(links() == base_links, "no link left behind")
    works(binary, tmp, "after-name-taken", document(), before)

    # The TUN device is up and routed when the second inbound finds its port taken.
    holder = spawn(CLIENT, PY, "-c",
                   "import socket, sys, time\n"
                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                   "print(s.getsockname()[1], flush=True); time.sleep(600)",
                   stdout=subprocess.PIPE, text=True)
    port = int(holder.stdout.readline())
    failed_start(binary, tmp, "port-taken", document(port), before,
                 f"inbound mixed-in: listen {port}: Address already in use")
    check(not WORLD.tun_present(), "port-taken: the device opened before went again")
    check(links() == base_links, "port-taken: no link left behind")
    holder.kill()
    holder.wait()
    works(binary, tmp, "after-port-taken", document(port), before)

    # Without CAP_NET_ADMIN the device cannot be created.
    nobody = pwd.getpwnam("nobody")
    failed_start(binary, tmp, "no-permission", document(), before,
                 "inbound/tun[tun-in]: open /dev/net/tun: Permission denied", user=nobody)
    check(links() == base_links, "no-permission: no link left behind")
    works(binary, tmp, "after-no-permission", document(), before)


if __name__ == "__main__":
    if shutil.which("setpriv") is None:
        print("skipped: setpriv is not installed")
        sys.exit(77)
    run_test(WORLD, (), main, os.path.abspath(sys.argv[1]))
