#!/usr/bin/python3
"""Local stand-in for the WARP registration API, behind an OpenSSL TLS server with a test CA.

The API listens on every loopback address (the socket is bound to the "lo" device), because the
client dials a random address of its dial range (127.0.0.0/24 in tests) with the API host only in
the TLS server name. A plain-HTTP admin endpoint on 127.0.0.1 shows what was asked and switches
failures on and off.

When --wg-interface is given, every registered device key is added to that local wireguard-go
peer with `wg set` (inside --wg-netns when given), with the device's own interface addresses.
"""
import argparse
import base64
import http.server
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "provider_sim"))
import test_ca  # noqa: E402

BASE = "/v0a1922/reg"
OPERATIONS = ("register", "config", "enable", "devices", "set_active")


class World:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.reset()

    def reset(self):
        self.devices = {}
        self.requests = []
        self.faults = {}
        self.warp_plus = False
        self.warp_enabled = False
        self.account_type = "free"
        self.list_device = True
        self.device_active = True
        self.wg_errors = []

    def addresses(self, index):
        v4 = ipaddress.ip_network(self.args.v4_pool)[index + 2]
        v6 = ipaddress.ip_network(self.args.v6_pool)[index + 2]
        return str(v4), str(v6)

    def config_reply(self, device):
        return {
            "id": device["id"],
            "type": "a",
            "key": device["key"],
            "warp_enabled": device["warp_enabled"],
            "account": {"account_type": self.account_type, "warp_plus": self.warp_plus},
            "config": {
                "interface": {"addresses": {"v4": device["v4"], "v6": device["v6"]}},
                "peers": [{
                    "public_key": self.args.peer_public_key,
                    "endpoint": {"host": self.args.peer_endpoint, "v4": self.args.peer_v4,
                                 "v6": self.args.peer_v6},
                }],
            },
        }

    def device_list(self, device):
        if not self.list_device:
            return []
        return [{"id": "someone-else", "active": True},
                {"id": device["id"], "active": device["active"]}]

    def add_peer(self, device):
        if not self.args.wg_interface:
            return
        command = ["wg", "set", self.args.wg_interface, "peer", device["key"], "allowed-ips",
                   f"{device['v4']}/32,{device['v6']}/128"]
        if self.args.wg_netns:
            command = ["ip", "netns", "exec", self.args.wg_netns] + command
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            self.wg_errors.append(done.stderr.strip())


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    world = None

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        world = self.world
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        local = self.connection.getsockname()
        path = self.path
        stall = self.take_stall(path)
        if stall:
            time.sleep(stall)
            self.close_connection = True
            return
        with world.lock:
            world.requests.append({
                "method": self.command, "path": path, "body": raw.decode("utf-8", "replace"),
                "headers": {k: v for k, v in self.headers.items()},
                "dialed": f"{local[0]}:{local[1]}", "server_name": getattr(
                    self.connection, "server_name_seen", None),
            })
            operation, device = self.route(path)
            if operation is None:
                return self.reply(404, {"error": "not found"})
            fault = world.faults.get(operation)
            if fault is not None:
                if fault.get("once"):
                    del world.faults[operation]
                body = fault.get("body", {"success": False})
                return self.reply(fault.get("status", 500),
                                  body.encode() if isinstance(body, str) else body)
            if operation != "register":
                if device is None:
                    return self.reply(404, {"error": "no such device"})
                if self.headers.get("Authorization") != f"Bearer {device['token']}":
                    return self.reply(401, {"error": "unauthorized"})
            try:
                request = json.loads(raw) if raw else {}
            except ValueError:
                return self.reply(400, {"error": "bad json"})
            return self.operate(operation, device, request)

    def take_stall(self, path):
        """Seconds to hold a request unanswered when a fault says "stall", else 0."""
        world = self.world
        with world.lock:
            operation, _ = self.route(path)
            fault = world.faults.get(operation)
            if fault is None or not fault.get("stall"):
                return 0
            if fault.get("once"):
                del world.faults[operation]
            return fault["stall"]

    def route(self, path):
        if path == BASE and self.command == "POST":
            return "register", None
        m = re.fullmatch(re.escape(BASE) + r"/([^/]+)(/account/devices|/account/reg/([^/]+))?",
                         path)
        if not m:
            return None, None
        device = self.world.devices.get(m.group(1))
        if m.group(2) is None:
            return ("config" if self.command == "GET" else "enable"), device
        if m.group(2) == "/account/devices" and self.command == "GET":
            return "devices", device
        if m.group(3) is not None and self.command == "PATCH" and m.group(3) == m.group(1):
            return "set_active", device
        return None, None

    def operate(self, operation, device, request):
        world = self.world
        if operation == "register":
            key = request.get("key", "")
            try:
                if len(base64.b64decode(key, validate=True)) != 32:
                    raise ValueError
            except ValueError:
                return self.reply(400, {"error": "bad key"})
            v4, v6 = world.addresses(len(world.devices))
            device = {"id": str(uuid.uuid4()), "token": secrets.token_hex(16), "key": key,
                      "v4": v4, "v6": v6, "warp_enabled": world.warp_enabled,
                      "active": world.device_active, "tos": request.get("tos")}
            world.devices[device["id"]] = device
            world.add_peer(device)
            reply = world.config_reply(device)
            reply["token"] = device["token"]
            return self.reply(200, reply)
        if operation == "config":
            return self.reply(200, world.config_reply(device))
        if operation == "enable":
            if request.get("warp_enabled") is True:
                device["warp_enabled"] = True
            return self.reply(200, world.config_reply(device))
        if operation == "devices":
            return self.reply(200, world.device_list(device))
        if operation == "set_active":
            device["active"] = bool(request.get("active"))
            return self.reply(200, world.device_list(device))
        return self.reply(404, {"error": "not found"})

    do_GET = do_POST = do_PATCH = handle_any


class AdminHandler(http.server.BaseHTTPRequestHandler):
    world = None

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/admin/state":
            return self.reply(404, {})
        with self.world.lock:
            return self.reply(200, {"requests": self.world.requests,
                                    "devices": list(self.world.devices.values()),
                                    "wg_errors": self.world.wg_errors})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.reply(400, {"error": "bad json"})
        world = self.world
        with world.lock:
            if self.path == "/admin/reset":
                world.reset()
            elif self.path == "/admin/fault":
                if body.get("operation") not in OPERATIONS:
                    return self.reply(400, {"error": "unknown operation"})
                world.faults[body["operation"]] = body
            elif self.path == "/admin/clear-faults":
                world.faults = {}
            elif self.path == "/admin/account":
                world.warp_plus = bool(body.get("warp_plus", world.warp_plus))
                world.warp_enabled = bool(body.get("warp_enabled", world.warp_enabled))
                world.account_type = body.get("account_type", world.account_type)
                world.list_device = bool(body.get("list_device", world.list_device))
                world.device_active = bool(body.get("device_active", world.device_active))
            else:
                return self.reply(404, {})
        return self.reply(200, {})


class LoopbackServer(http.server.ThreadingHTTPServer):
    """Listens on every 127.x address and nothing else."""
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
        super().server_bind()


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--api-host", default="api.warp.test", help="host name in the certificate")
    p.add_argument("--port", type=int, default=0, help="API TLS port (0: any)")
    p.add_argument("--admin-port", type=int, default=0, help="admin HTTP port on 127.0.0.1")
    p.add_argument("--ca-dir", required=True)
    p.add_argument("--peer-public-key", default=base64.b64encode(bytes(32)).decode())
    p.add_argument("--peer-endpoint", default="engage.warp.test:2408")
    p.add_argument("--peer-v4", default="127.0.0.1:2408")
    p.add_argument("--peer-v6", default="[::1]:2408")
    p.add_argument("--v4-pool", default="100.96.0.0/24")
    p.add_argument("--v6-pool", default="fd00:5ca1:ab1e::/64")
    p.add_argument("--wg-interface", help="local wireguard-go interface that gets each device")
    p.add_argument("--wg-netns", help="network namespace of that interface")
    p.add_argument("--exit-with-parent", action="store_true")
    args = p.parse_args()

    world = World(args)
    cert_file, key_file, ca_file = test_ca.ensure_server_cert(args.ca_dir, args.api_host)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    ctx.sni_callback = lambda sock, name, _: setattr(sock, "server_name_seen", name)

    ApiHandler.world = world
    AdminHandler.world = world
    api = LoopbackServer(("0.0.0.0", args.port), ApiHandler)
    api.socket = ctx.wrap_socket(api.socket, server_side=True)
    admin = http.server.ThreadingHTTPServer(("127.0.0.1", args.admin_port), AdminHandler)
    admin.daemon_threads = True
    print(f"api {api.server_address[1]}", flush=True)
    print(f"admin http://127.0.0.1:{admin.server_address[1]}", flush=True)
    print(f"ca {ca_file}", flush=True)
    threading.Thread(target=admin.serve_forever, daemon=True).start()
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print("ready", flush=True)
    try:
        api.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
