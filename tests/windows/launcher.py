#!/usr/bin/env python3
"""Starts native Linux programs for Windows tests running under Wine.

Wine can start a Linux program but cannot wait for it, read its exit status or end it, so a test
.exe asks this launcher instead, over loopback TCP. scripts/wine-run starts one launcher for each
Wine run: it passes a random secret in QN_LAUNCHER_SECRET, reads the port from the launcher's first
line of output and keeps the launcher's standard input open; when that closes (wine-run ended,
however it ended) the launcher ends every program it started and exits.

Protocol, one connection per program, lines of UTF-8:
  test -> launcher  {"secret": ..., "argv": [...], "output": "lines"|"log"|"discard",
                     "log": path, "quiet_errors": bool, "cwd": path}   (one JSON line)
  launcher -> test  "started <pid>" or "error <text>", then "out <line>" for each line of
                    output (with "lines"), then "exit <status>" (128 + signal when killed).
  test -> launcher  "stop <grace ms>": SIGTERM to the program's process group, SIGKILL after the
                    grace. A connection that closes before its program ended stops it the same way.
Any local process can reach a loopback port, so a connection that does not present the secret in
its first line is closed without an answer.
"""

import hmac
import json
import os
import signal
import socket
import subprocess
import sys
import threading

FIRST_LINE_LIMIT = 1 << 20
FIRST_LINE_WAIT = 10.0

children = set()
children_lock = threading.Lock()


def stop_group(proc, grace):
    """SIGTERM to the process group, SIGKILL after `grace` seconds; returns once the leader is
    gone."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Whatever the program started is ended with it.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


def exit_status(code):
    return 128 - code if code < 0 else code


def read_first_line(conn):
    conn.settimeout(FIRST_LINE_WAIT)
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > FIRST_LINE_LIMIT:
            return None, b""
    line, rest = data.split(b"\n", 1)
    conn.settimeout(None)
    return line, rest


def child_env():
    env = dict(os.environ)
    for name in ("QN_LAUNCHER_SECRET", "QN_LAUNCHER_PORT"):
        env.pop(name, None)
    return env


def serve(conn, secret):
    send_lock = threading.Lock()

    def send(text):
        with send_lock:
            try:
                conn.sendall((text + "\n").encode("utf-8", "replace"))
            except OSError:
                pass

    try:
        line, rest = read_first_line(conn)
    except (OSError, socket.timeout):
        conn.close()
        return
    try:
        request = json.loads(line) if line is not None else None
    except ValueError:
        request = None
    if (not isinstance(request, dict) or not isinstance(request.get("secret"), str)
            or not hmac.compare_digest(request["secret"].encode(), secret.encode())):
        conn.close()
        return
    argv = request.get("argv")
    if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv):
        send("error launcher: argv must be a list of strings")
        conn.close()
        return
    output = request.get("output", "lines")
    quiet = bool(request.get("quiet_errors"))
    stderr = subprocess.DEVNULL if quiet else None
    log = None
    try:
        if output == "log":
            log = open(request["log"], "wb")
            stdout, stderr = log, subprocess.STDOUT
        elif output == "discard":
            stdout = subprocess.DEVNULL
        else:
            stdout = subprocess.PIPE
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                cwd=request.get("cwd") or None, env=child_env(),
                                start_new_session=True)
    except (OSError, KeyError, TypeError) as e:
        send("error {}: cannot start: {}".format(argv[0], getattr(e, "strerror", None) or e))
        conn.close()
        return
    finally:
        if log:
            log.close()
    with children_lock:
        children.add(proc)
    send("started {}".format(proc.pid))

    stop_grace = [None]

    def watch_requests():
        data = rest
        while True:
            while b"\n" in data:
                command, data = data.split(b"\n", 1)
                words = command.decode("utf-8", "replace").split()
                if words and words[0] == "stop":
                    grace = int(words[1]) / 1000.0 if len(words) > 1 and words[1].isdigit() else 2
                    stop_grace[0] = grace
                    stop_group(proc, grace)
                    return
            try:
                chunk = conn.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                # The test went away (ended or crashed): its program goes too.
                stop_group(proc, 2)
                return
            data += chunk

    watcher = threading.Thread(target=watch_requests, daemon=True)
    watcher.start()
    if proc.stdout is not None:
        for raw in proc.stdout:
            send("out " + raw.decode("utf-8", "replace").rstrip("\r\n"))
        proc.stdout.close()
    code = proc.wait()
    send("exit {}".format(exit_status(code)))
    with children_lock:
        children.discard(proc)
    # The leader is gone; what it left running in its group goes too.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    watcher.join(timeout=5)
    conn.close()


def end_all():
    with children_lock:
        procs = list(children)
    for proc in procs:
        stop_group(proc, 1)


def main():
    secret = os.environ.get("QN_LAUNCHER_SECRET", "")
    if len(secret) < 16:
        print("launcher: QN_LAUNCHER_SECRET must hold a random secret", file=sys.stderr)
        return 2
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("{}\n".format(listener.getsockname()[1]))
    sys.stdout.flush()
    os.close(1)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, secret), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: (end_all(), os._exit(0)))
    # Standard input stays open for as long as wine-run runs.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, KeyboardInterrupt):
        pass
    end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
