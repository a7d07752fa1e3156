#!/usr/bin/python3
"""A fake public speed-test service on loopback for tests and the local world.

Speaks the service's HTTP interface: the client configuration ("/speedtest-config.php", XML),
the server list ("/api/js/servers", JSON), and per listed server "latency.txt",
"random{N}x{N}.jpg" and "upload.php" under "/srv/<id>/". Every listed server points back at this
process, so one fake serves the whole list.

Bandwidth is shaped per connection so that rates are predictable: a download of C connections at
R bytes/s per connection arrives at about C*R bytes/s. "/stats" answers with the number of requests
seen per path, so tests can tell which servers were measured and which phases ran, and under
"latency_in_flight_max" the most latency requests that were in progress at once.

The first line on standard output is "port <n>" once the socket listens (use --port 0 in tests).
"""

import argparse
import json
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit
from xml.sax.saxutils import quoteattr

CHUNK = 16 * 1024
# Small socket buffers keep the bytes that the kernel absorbs out of the shaped rate.
SOCKET_BUFFER = 64 * 1024

DEFAULT_SERVERS = [
    {"id": 1, "name": "Near Town", "sponsor": "Near Net", "country": "Testland", "cc": "TL",
     "lat": 52.52, "lon": 13.40, "latency_ms": 5},
]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=18081)
    p.add_argument("--servers", default=None,
                   help="JSON array of servers: id, name, sponsor, country, cc, lat, lon, and "
                        "optionally latency_ms and latency_fail (true: latency.txt answers 500)")
    p.add_argument("--client-ip", default="127.0.0.1")
    p.add_argument("--client-isp", default="Loopback Telecom")
    p.add_argument("--client-lat", default="52.50")
    p.add_argument("--client-lon", default="13.35")
    p.add_argument("--down-rate", type=int, default=2_000_000,
                   help="download bytes per second per connection (0: unshaped)")
    p.add_argument("--up-rate", type=int, default=1_000_000,
                   help="upload bytes per second per connection (0: unshaped)")
    p.add_argument("--servers-delay", type=float, default=0.0, help="seconds before the list")
    p.add_argument("--config-delay", type=float, default=0.0,
                   help="seconds before the client configuration")
    p.add_argument("--fail-servers", action="store_true", help="the list answers 500")
    p.add_argument("--fail-config", action="store_true", help="the configuration answers 500")
    p.add_argument("--download", choices=["ok", "stall", "error"], default="ok",
                   help="stall: headers, then no body bytes; error: 500")
    p.add_argument("--upload", choices=["ok", "stall", "error"], default="ok",
                   help="stall: never reads the body; error: reads it, then 500")
    return p.parse_args(argv)


class Service:
    def __init__(self, args):
        self.args = args
        self.servers = json.loads(args.servers) if args.servers is not None else DEFAULT_SERVERS
        self.by_id = {str(s["id"]): s for s in self.servers}
        self.hits = {}
        self.lock = threading.Lock()
        self.latency_in_flight = 0
        self.port = 0

    def count(self, path):
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1

    def server_list(self):
        out = []
        for s in self.servers:
            base = f"http://127.0.0.1:{self.port}/srv/{s['id']}/"
            # The public service writes every value, numbers included, as text.
            entry = {
                "url": base + "upload.php",
                "lat": str(s.get("lat", 0)),
                "lon": str(s.get("lon", 0)),
                "distance": 0,
                "name": s.get("name", ""),
                "country": s.get("country", ""),
                "cc": s.get("cc", ""),
                "sponsor": s.get("sponsor", ""),
                "id": str(s["id"]),
                "preferred": 0,
                "https_functional": 0,
                "host": f"127.0.0.1:{self.port}",
            }
            # Some servers of the public list come without an id; the path still names one.
            if s.get("hide_id"):
                del entry["id"]
            out.append(entry)
        return json.dumps(out).encode()

    def client_config(self):
        a = self.args
        client = (f"<client ip={quoteattr(a.client_ip)} lat={quoteattr(a.client_lat)} "
                  f"lon={quoteattr(a.client_lon)} isp={quoteattr(a.client_isp)} "
                  'isprating="3.7" rating="0" ispdlavg="0" ispulavg="0" loggedin="0" '
                  'country="TL" />')
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n' + client +
                '\n<server-config threadcount="4" ignoreids="" notonmap="" forcepingid="" '
                'preferredserverid=""/>\n</settings>\n').encode()


class Pacer:
    """Spreads bytes over time at a fixed rate, measured from the first byte."""

    def __init__(self, rate):
        self.rate = rate
        self.start = time.monotonic()
        self.done = 0

    def wait(self, size):
        self.done += size
        if self.rate <= 0:
            return
        due = self.start + self.done / self.rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "speedtest-sim"

    def log_message(self, fmt, *args):  # quiet: tests read our stdout
        pass

    @property
    def svc(self):
        return self.server.svc

    def reply(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self):
        self.close_connection = True
        self.reply(500, b"internal error\n")

    def do_GET(self):
        path = urlsplit(self.path).path
        svc = self.svc
        if path == "/stats":
            with svc.lock:
                body = json.dumps(svc.hits).encode()
            return self.reply(200, body, "application/json")
        svc.count(path)
        a = svc.args
        if path == "/speedtest-config.php":
            time.sleep(a.config_delay)
            if a.fail_config:
                return self.fail()
            return self.reply(200, svc.client_config(), "text/xml")
        if path == "/api/js/servers":
            time.sleep(a.servers_delay)
            if a.fail_servers:
                return self.fail()
            return self.reply(200, svc.server_list(), "application/json")
        m = re.fullmatch(r"/srv/([^/]+)/(latency\.txt|random(\d+)x(\d+)\.jpg)", path)
        if not m or m.group(1) not in svc.by_id:
            return self.reply(404, b"not found\n")
        server = svc.by_id[m.group(1)]
        if m.group(2) == "latency.txt":
            with svc.lock:
                svc.latency_in_flight += 1
                top = max(svc.hits.get("latency_in_flight_max", 0), svc.latency_in_flight)
                svc.hits["latency_in_flight_max"] = top
            time.sleep(server.get("latency_ms", 0) / 1000.0)
            with svc.lock:
                svc.latency_in_flight -= 1
            if server.get("latency_fail"):
                return self.fail()
            return self.reply(200, b"test=test\n")
        self.send_image(int(m.group(3)) * int(m.group(4)) * 2)

    def send_image(self, size):
        mode = self.svc.args.download
        if mode == "error":
            return self.fail()
        self.close_connection = mode == "stall"
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        if mode == "stall":
            time.sleep(3600)
            return
        block = b"\xff" * CHUNK
        pacer = Pacer(self.svc.args.down_rate)
        left = size
        while left > 0:
            n = min(CHUNK, left)
            pacer.wait(n)
            self.wfile.write(block[:n])
            left -= n

    def do_POST(self):
        path = urlsplit(self.path).path
        self.svc.count(path)
        m = re.fullmatch(r"/srv/([^/]+)/upload\.php", path)
        if not m or m.group(1) not in self.svc.by_id:
            self.close_connection = True
            return self.reply(404, b"not found\n")
        mode = self.svc.args.upload
        length = int(self.headers.get("Content-Length", "0"))
        if mode == "error":
            # Read the body first, so that the client sees the status rather than a reset.
            while length > 0:
                data = self.rfile.read(min(CHUNK, length))
                if not data:
                    return
                length -= len(data)
            return self.fail()
        if mode == "stall":
            self.close_connection = True
            time.sleep(3600)
            return
        pacer = Pacer(self.svc.args.up_rate)
        left = length
        while left > 0:
            n = min(CHUNK, left)
            pacer.wait(n)
            data = self.rfile.read(n)
            if not data:
                return
            left -= len(data)
        self.reply(200, f"size={length}".encode())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients drop connections when a phase ends; that is no error of ours.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)

    def server_bind(self):
        # Set before listening so that accepted sockets inherit them (and the window scale).
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
        super().server_bind()


def main(argv):
    args = parse_args(argv)
    svc = Service(args)
    httpd = Server((args.host, args.port), Handler)
    httpd.svc = svc
    svc.port = httpd.server_address[1]
    print(f"port {svc.port}", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
