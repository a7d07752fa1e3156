"""Small peers for the TUN namespace tests, run inside the server namespace.

  tun_peers.py http ADDRESS PORT LOGFILE        HTTP page; logs each client's address
  tun_peers.py doh ADDRESS CERT KEY UPSTREAM LOGFILE
                                                DNS over HTTPS (POST /dns-query) relayed to a
                                                plain DNS server at UPSTREAM (host:port)
  tun_peers.py udpecho ADDRESS PORT             echoes every datagram
  tun_peers.py dnssink ADDRESS LOGFILE          a DNS server on UDP port 53 that reads every
                                                query (logging its name) and never answers
  tun_peers.py delayrelay ADDRESS PORT UPSTREAM SECONDS
                                                TCP relay to UPSTREAM (host:port) that holds the
                                                first reply bytes of each connection SECONDS
"""

import http.server
import socket
import socketserver
import ssl
import sys

PAGE = b"quillnet system test page\n"


def log_line(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def serve_http(address, port, logfile):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            log_line(logfile, self.client_address[0])
            self.send_response(200)
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer((address, int(port)), Handler).serve_forever()


def question_name(message):
    labels, at = [], 12
    while at < len(message) and message[at] != 0:
        n = message[at]
        labels.append(message[at + 1 : at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels)


def serve_doh(address, cert, key, upstream, logfile):
    host, port = upstream.rsplit(":", 1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            log_line(logfile, question_name(query))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(3)
                s.sendto(query, (host, int(port)))
                reply = s.recv(65535)
            # Head and body in separate writes (two TLS records), as DoH servers commonly send.
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def serve_udpecho(address, port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(data, self.client_address)

    socketserver.ThreadingUDPServer((address, int(port)), Handler).serve_forever()


def serve_dnssink(address, logfile):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    while True:
        query, _ = sock.recvfrom(65536)
        log_line(logfile, question_name(query))


def serve_tcpecho(address, port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            while data := self.request.recv(65536):
                self.request.sendall(data)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer((address, int(port)), Handler).serve_forever()


def serve_delayrelay(address, port, upstream, seconds):
    import threading
    import time
    host, up_port = upstream.rsplit(":", 1)

    def pump(source, sink, delay):
        try:
            first = True
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if first and delay:
                    time.sleep(delay)
                first = False
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    listener = socket.create_server((address, int(port)))
    while True:
        client, _ = listener.accept()
        try:
            server = socket.create_connection((host, int(up_port)), 3)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, server, 0), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, float(seconds)), daemon=True).start()


if __name__ == "__main__":
    kind, args = sys.argv[1], sys.argv[2:]
    {"http": serve_http, "doh": serve_doh, "udpecho": serve_udpecho, "dnssink": serve_dnssink,
     "tcpecho": serve_tcpecho, "delayrelay": serve_delayrelay}[kind](*args)
