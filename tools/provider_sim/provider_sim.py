#!/usr/bin/python3
"""Local provider world: the provider API over HTTPS and a fake IP-information service.

Serves "/api/v2windows/login/", "/getMe/" and "/getServers/" with sealed form bodies and sealed
replies (tools/provider_sim/qcodec.py), a catalogue loaded from a JSON file, demo accounts and
token checks. Faults can be switched on through POST /admin/fault or a fault file, so that
clients can be tested against the failures a real provider shows.

Prints one line per address once it listens ("provider https://...", "ipinfo http://...",
"ca PATH") and then "ready". Port 0 picks a free port.
"""
import argparse
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qcodec import Codec  # noqa: E402
import test_ca  # noqa: E402

BASE = "/api/v2windows"
HOLD_LIMIT_S = 60
HTML_502 = (b"<html><head><title>502 Bad Gateway</title></head>"
            b"<body><center><h1>502 Bad Gateway</h1></center></body></html>\n")


class World:
    """Shared state of both services; every access holds `lock`."""

    def __init__(self, codec, catalogue_file, fault_file, tokens_file=None):
        self.codec = codec
        self.fault_file = fault_file
        self.tokens_file = tokens_file
        self.lock = threading.Condition()
        with open(catalogue_file, encoding="utf-8") as f:
            doc = json.load(f)
        self.users = {u["username"]: u for u in doc.get("users", [])}
        self.tokens = dict(doc.get("tokens", {}))
        if tokens_file and os.path.exists(tokens_file):
            with open(tokens_file, encoding="utf-8") as f:
                self.tokens.update(json.load(f))
        self.catalogue = normalise_catalogue(doc.get("catalogue", {}))
        self.default_ipinfo = doc.get("ipinfo", {"status": "success", "as": "AS64500 Local Net"})
        self.ipinfo_override = None
        self.fault = {"mode": "none"}
        self.held = 0
        self.release_generation = 0
        self.requests = []

    def save_tokens(self):
        """Keeps issued tokens across restarts when a tokens file is given (lock held)."""
        if not self.tokens_file:
            return
        fd = os.open(self.tokens_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.tokens, f)

    def current_fault(self, path):
        fault = self.fault
        if self.fault_file and os.path.exists(self.fault_file):
            try:
                with open(self.fault_file, encoding="utf-8") as f:
                    fault = json.load(f)
            except (OSError, ValueError):
                fault = {"mode": "garbage"}
        if fault.get("path") and fault["path"] != path:
            return {"mode": "none"}
        return fault


def normalise_catalogue(catalogue):
    """Server documents may be written as JSON objects in the file; the wire carries text."""
    catalogue = json.loads(json.dumps(catalogue))
    for server in catalogue.get("servers", []):
        if not isinstance(server.get("config_document"), str):
            server["config_document"] = json.dumps(server.get("config_document"),
                                                  separators=(",", ":"))
    return catalogue


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # replies go out as header + body writes
    world: World = None

    def log_message(self, fmt, *args):  # requests carry credentials; keep them off the console
        pass

    def send(self, status, body, content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_sealed(self, status, obj):
        self.send(status, self.world.codec.seal(json.dumps(obj).encode()).encode())

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        if self.path == "/admin/state":
            with self.world.lock:
                state = {"held": self.world.held, "requests": self.world.requests,
                         "fault": self.world.fault}
            return self.send(200, json.dumps(state).encode(), "application/json")
        self.send(404, b"not found\n")

    def do_POST(self):
        if self.path.startswith("/admin/"):
            return self.admin(self.path[len("/admin/"):], self.read_body())
        if not self.path.startswith(BASE + "/"):
            return self.send(404, b"not found\n")
        path = self.path[len(BASE):]
        body = self.read_body()
        with self.world.lock:
            fault = self.world.current_fault(path)
        if self.apply_fault(fault, path):
            return
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        try:
            payload = json.loads(self.world.codec.open(form["data"][0]))
        except Exception:  # noqa: BLE001 - any undecodable request is a bad request
            return self.send_sealed(400, {"ok": False, "msg": "bad request"})
        with self.world.lock:
            self.world.requests.append({"path": path, "payload": payload,
                                        "content_type": self.headers.get("Content-Type")})
        if fault.get("mode") == "reply":
            return self.send_sealed(int(fault.get("status", 200)), fault.get("reply"))
        if fault.get("mode") == "reply_hex":  # exact bytes, also text that is not UTF-8
            return self.send(int(fault.get("status", 200)),
                             self.world.codec.seal(bytes.fromhex(fault["hex"])).encode())
        handler = {"/login/": self.login, "/getMe/": self.get_me,
                   "/getServers/": self.get_servers}.get(path)
        if handler is None:
            return self.send(404, b"not found\n")
        handler(payload if isinstance(payload, dict) else {})

    def apply_fault(self, fault, path):
        """Serves the fault reply, or waits as the fault says; True when the reply is sent."""
        mode = fault.get("mode", "none")
        if mode == "html502":
            self.send(502, HTML_502, "text/html")
            return True
        if mode == "sealed500":
            self.send_sealed(500, {"ok": False, "msg": fault.get("msg", "internal server error")})
            return True
        if mode == "garbage":
            self.send(200, b"\x00\xffnot a sealed reply " + secrets.token_bytes(16))
            return True
        if mode == "slow":
            time.sleep(float(fault.get("delay", 2)))
        elif mode == "hold":
            with self.world.lock:
                generation = self.world.release_generation
                self.world.held += 1
                self.world.lock.notify_all()
                self.world.lock.wait_for(
                    lambda: self.world.release_generation != generation, timeout=HOLD_LIMIT_S)
                self.world.held -= 1
        return False

    def user_of(self, payload):
        with self.world.lock:
            name = self.world.tokens.get(payload.get("token"))
            return self.world.users.get(name) if name else None

    def login(self, payload):
        user = self.world.users.get(payload.get("username"))
        if not user or not secrets.compare_digest(str(user.get("password", "")),
                                                  str(payload.get("password", ""))):
            return self.send_sealed(200, {"ok": False, "msg": "wrong username or password"})
        token = secrets.token_hex(16)
        with self.world.lock:
            self.world.tokens[token] = user["username"]
            self.world.save_tokens()
        self.send_sealed(200, {"ok": True, "msg": token})

    def get_me(self, payload):
        user = self.user_of(payload)
        if not user:
            return self.send_sealed(200, {"ok": False, "msg": "invalid token"})
        self.send_sealed(200, {"ok": True, "msg": user["username"],
                               "multilogin": user.get("multilogin", "1"),
                               "expireDate": user.get("expireDate", "")})

    def get_servers(self, payload):
        if not self.user_of(payload):
            return self.send_sealed(200, {"ok": False, "msg": "invalid token"})
        with self.world.lock:
            catalogue = self.world.catalogue
        self.send_sealed(200, {"ok": True, "msg": catalogue})

    def admin(self, action, body):
        try:
            arg = json.loads(body or b"{}")
        except ValueError:
            return self.send(400, b"bad json\n")
        with self.world.lock:
            if action == "fault":
                self.world.fault = arg if arg.get("mode") else {"mode": "none"}
            elif action == "release":
                self.world.release_generation += 1
                self.world.lock.notify_all()
            elif action == "catalogue":
                self.world.catalogue = normalise_catalogue(arg)
            elif action == "ipinfo":
                self.world.ipinfo_override = None if arg.get("reset") else arg
            elif action == "token":
                self.world.tokens[arg["token"]] = arg["username"]
            elif action == "reset":
                self.world.fault = {"mode": "none"}
                self.world.requests = []
                self.world.ipinfo_override = None
            else:
                return self.send(404, b"unknown admin action\n")
        self.send(200, b"{}", "application/json")


class IpInfoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # replies go out as header + body writes
    world: World = None

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path != "/json":
            body, status = b"not found\n", 404
        else:
            with self.world.lock:
                override = self.world.ipinfo_override
            if override is not None:
                body = (bytes.fromhex(override["body_hex"]) if "body_hex" in override
                        else override.get("body", "").encode())
                status = int(override.get("status", 200))
            else:
                body, status = json.dumps(self.world.default_ipinfo).encode(), 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=18443, help="provider HTTPS port (0: any)")
    p.add_argument("--ipinfo-port", type=int, default=18080,
                   help="IP-information HTTP port (0: any, -1: off)")
    p.add_argument("--catalogue", default=os.path.join(here, "sample_catalogue.json"))
    p.add_argument("--key-hex", default="6c6f63616c2d776f726c642d6b657921")
    p.add_argument("--nonce-hex", default="6c6f63616c2d6e6f6e636521")
    p.add_argument("--ca-dir", required=True,
                   help="folder for ca.pem; an existing ca.pem with ca-key.pem is reused")
    p.add_argument("--fault-file", help="JSON fault read on every request when the file exists")
    p.add_argument("--tokens-file",
                   help="issued tokens are kept in this file and accepted again after a restart")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="exit when the starting process goes away (for test harnesses)")
    args = p.parse_args()

    if not args.host.startswith("127.") and args.host not in ("::1", "localhost"):
        p.error("the simulator listens on loopback only")
    world = World(Codec(args.key_hex, args.nonce_hex), args.catalogue, args.fault_file,
                  args.tokens_file)
    cert_file, key_file, ca_file = test_ca.ensure_server_cert(args.ca_dir, args.host)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file, key_file)
    ProviderHandler.world = world
    IpInfoHandler.world = world
    provider = http.server.ThreadingHTTPServer((args.host, args.port), ProviderHandler)
    provider.daemon_threads = True
    provider.socket = ctx.wrap_socket(provider.socket, server_side=True)
    servers = [provider]
    print(f"provider https://{args.host}:{provider.server_address[1]}{BASE}", flush=True)
    if args.ipinfo_port >= 0:
        ipinfo = http.server.ThreadingHTTPServer((args.host, args.ipinfo_port), IpInfoHandler)
        ipinfo.daemon_threads = True
        servers.append(ipinfo)
        print(f"ipinfo http://{args.host}:{ipinfo.server_address[1]}/json", flush=True)
    print(f"ca {ca_file}", flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print("ready", flush=True)
    try:
        provider.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
