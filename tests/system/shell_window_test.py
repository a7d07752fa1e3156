#!/usr/bin/python3
"""System test of the real application window under Xvfb.

Runs the product's entry with a fixture page (quillnet_fixture) and checks: the window's size
and size hints, the page title, a bound call round trip, an error rejected with exactly its
text, an event from a backend thread, a screenshot, web storage and the protected token across a
restart, and a fatal start-up error that exits 1 with a dated line before any window.

With the product binary as a third argument it also signs in through the real page against the
provider simulator, restarts the binary and checks that the user is still signed in: the
"QN." keys kept in web storage, the token in the secret service and none in web storage.

Usage: shell_window_test.py <quillnet_fixture> <artifacts dir> [quillnet]. Exit 77 means skipped.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
BINARY = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])
PRODUCT = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def skip(why):
    print("skipped: " + why, flush=True)
    sys.exit(SKIP)


def reexec_isolated():
    """Runs the whole test in a network namespace of its own (when root) and in a D-Bus
    session of its own, so the app can reach nothing but loopback and the test's keyring."""
    if os.environ.get("QN_SHELL_TEST_STAGE") is None:
        env = dict(os.environ, QN_SHELL_TEST_STAGE="netns")
        if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
            os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)
        print("note: not root; running without a network namespace", flush=True)
        os.environ.update(env)
    if os.environ["QN_SHELL_TEST_STAGE"] == "netns":
        if os.geteuid() == 0 and shutil.which("ip"):
            subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        env = dict(os.environ, QN_SHELL_TEST_STAGE="session")
        if shutil.which("dbus-run-session"):
            os.execvpe("dbus-run-session",
                       ["dbus-run-session", "--", sys.executable] + sys.argv, env)
        os.environ.update(env)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        skip("Xvfb did not start")
    return xvfb, ":" + number


def unlock_keyring(env):
    if not shutil.which("gnome-keyring-daemon") or "DBUS_SESSION_BUS_ADDRESS" not in env:
        return False
    out = subprocess.run(
        ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
        input="fixture-password\n", capture_output=True, text=True, env=env, timeout=30)
    for line in out.stdout.splitlines():
        key, _, value = line.partition("=")
        if key and value:
            env[key] = value
    return out.returncode == 0


class App:
    """One run of the fixture binary; collects its reports."""

    def __init__(self, env, cwd):
        self.reports = {}
        self.stdout = []
        self.done = threading.Event()
        self.proc = subprocess.Popen([BINARY], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.stdout.append(line)
            if line.startswith("fixture: "):
                report = json.loads(line[len("fixture: "):])
                self.reports[report["key"]] = report["value"]
                if report["key"] in ("done", "error"):
                    self.done.set()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(timeout=5)
        return code


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True).stdout


def find_window(env, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for line in x(env, "xwininfo", "-root", "-tree").splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "Quillnet":', line)
            if m:
                return m.group(1)
        time.sleep(0.2)
    return None


def main():
    for tool in ("Xvfb", "xprop", "xwininfo"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    reexec_isolated()

    base = tempfile.mkdtemp(prefix="qn-shell-")
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
        env[name] = os.path.join(base, sub)
        os.makedirs(env[name], mode=0o700)
    env.pop("QN_DEV_TRANSPORT", None)
    # Xvfb has no GPU: WebKit's DMA-BUF renderer would leave the view blank.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
    # GTK and fontconfig keep caches for the life of the process on purpose.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    work = os.path.join(base, "work")
    os.makedirs(work)

    xvfb, display = start_xvfb()
    env["DISPLAY"] = display
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) if shutil.which("openbox") else None
    keyring = unlock_keyring(env)
    if not keyring:
        print("note: no unlocked keyring; the token is checked for this run only", flush=True)
    try:
        run_checks(env, work, keyring)
        if PRODUCT and keyring:
            run_signed_in_restart(env, base)
        elif PRODUCT:
            print("note: no unlocked keyring; the signed-in restart is not checked", flush=True)
    finally:
        if wm:
            wm.terminate()
        xvfb.terminate()
        shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("FAILED: " + "; ".join(failures))
        sys.exit(1)
    print("all window checks passed")


def run_checks(env, work, keyring):
    # First run: window, page, calls, event, screenshot.
    app = App(env, work)
    window = find_window(env)
    check(window is not None, "the window \"Quillnet\" opens")
    check(app.done.wait(90), "the fixture page finishes its first load")
    r = app.reports
    check(r.get("title") == "Quillnet", "page title is Quillnet (got %r)" % r.get("title"))
    check(r.get("servers") == {"resolved": []}, "Data.GetServers on an empty catalogue is [] "
          "(got %r)" % r.get("servers"))
    check(r.get("fail") == {"rejected": "busy"}, "an error rejects with exactly its text "
          "(got %r)" % r.get("fail"))
    check(r.get("unknown") == {"rejected": "no bound method Data.Nope"},
          "an unbound name is rejected by the shell (got %r)" % r.get("unknown"))
    check(r.get("badArgs") == {"rejected": "Data.SetToken: argument 1: expected text"},
          "an unconvertible argument is rejected (got %r)" % r.get("badArgs"))
    check(r.get("event") == {"from": "backend", "n": 1},
          "an event from a backend thread reaches the page (got %r)" % r.get("event"))
    check(r.get("storage") is None, "web storage starts empty")
    check(r.get("token") == {"resolved": None}, "no token is stored at first")
    check(r.get("store") == {"resolved": None}, "Secrets.Store resolves")
    check(r.get("path") == "/settings:Quillnet",
          "a document path is served the page (got %r)" % r.get("path"))
    if window:
        geometry = x(env, "xwininfo", "-id", window)
        width = re.search(r"Width: (\d+)", geometry)
        height = re.search(r"Height: (\d+)", geometry)
        check(width and height and (width.group(1), height.group(1)) == ("400", "635"),
              "the window is 400 x 635")
        hints = x(env, "xprop", "-id", window, "WM_NORMAL_HINTS")
        check("minimum size: 400 by 635" in hints, "minimum size hint 400 x 635")
        check("maximum size: 400 by 635" in hints, "maximum size hint 400 x 635")
        name = x(env, "xprop", "-id", window, "WM_NAME")
        check('"Quillnet"' in name, "window title is Quillnet")
        if shutil.which("import"):
            os.makedirs(ARTIFACTS, exist_ok=True)
            shot = os.path.join(ARTIFACTS, "shell_window.png")
            subprocess.run(["import", "-window", window, shot], env=env, check=False)
            check(os.path.exists(shot) and os.path.getsize(shot) > 0, "screenshot " + shot)
            pixel = x(env, "convert", shot, "-format", "%[pixel:p{300,100}]", "info:")
            check("29,78,216" in pixel.replace(" ", "") or "1d4ed8" in pixel.lower(),
                  "the page is drawn in the window (pixel %s)" % pixel.strip())
    check(app.stop() == 0, "closing the window ends the process with status 0")

    # Second run: web storage and the token survive a restart.
    again = App(env, work)
    check(again.done.wait(90), "the fixture page loads after a restart")
    check(again.reports.get("storage") == "kept", "web storage survives a restart (got %r)"
          % again.reports.get("storage"))
    if keyring:
        check(again.reports.get("token") == {"resolved": "fixture-token"},
              "the token survives a restart in the keyring (got %r)" % again.reports.get("token"))
    check(again.stop() == 0, "second run ends with status 0")

    # A database that cannot be opened ends the process before any window.
    broken = os.path.join(work, "..", "broken")
    os.makedirs(os.path.join(broken, "qn.db"))
    proc = subprocess.run([BINARY], env=env, cwd=broken, capture_output=True, text=True,
                          timeout=60)
    check(proc.returncode == 1, "unopenable database exits 1 (got %d)" % proc.returncode)
    check(re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n", proc.stderr) is not None,
          "one dated line on standard error (got %r)" % proc.stderr)
    check("window open" not in proc.stdout, "no window is opened")


class Provider:
    """The provider simulator on free loopback ports; records the requests it serves."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(REPO, "tools/provider_sim/provider_sim.py"),
             "--port", "0", "--ipinfo-port", "0", "--ca-dir", folder, "--exit-with-parent"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            self.lines.append(line)
        self.port = int(re.search(r"provider https://127\.0\.0\.1:(\d+)/", "\n".join(
            self.lines)).group(1))
        self.ipinfo = re.search(r"ipinfo http://(\S+)/json", "\n".join(self.lines)).group(1)
        self.ca = os.path.join(folder, "ca.pem")

    def requests(self):
        import ssl
        import urllib.request
        ctx = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen("https://127.0.0.1:%d/admin/state" % self.port,
                                    context=ctx, timeout=10) as reply:
            return json.loads(reply.read())["requests"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def web_storage(data_home):
    """The page's web storage, read from WebKit's local-storage databases: key -> value."""
    import sqlite3
    items = {}
    for root, _, files in os.walk(data_home):
        for name in files:
            path = os.path.join(root, name)
            try:
                with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
                    rows = db.execute("SELECT key, value FROM ItemTable").fetchall()
            except sqlite3.Error:
                continue
            for key, value in rows:
                items[key] = value.decode("utf-16-le") if isinstance(value, bytes) else value
    return items


def wait_until(what, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.3)
    return None


def run_signed_in_restart(env, base):
    """Signs in through the real page in the real window, restarts, and finds the user in."""
    if not shutil.which("xdotool"):
        print("note: xdotool is missing; the signed-in restart is not checked", flush=True)
        return
    world = os.path.join(base, "world")
    os.makedirs(world)
    os.makedirs(ARTIFACTS, exist_ok=True)
    provider = Provider(world)
    endpoints = os.path.join(world, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({"providerHost": "127.0.0.1:%d" % provider.port, "extraCaFile": provider.ca,
                   # the simulator's default payload key and nonce
                   "payloadKeyHex": "6c6f63616c2d776f726c642d6b657921",
                   "payloadNonceHex": "6c6f63616c2d6e6f6e636521",
                   "ipInfoHost": provider.ipinfo,
                   "probeUrl": "https://127.0.0.1:%d/" % provider.port,
                   "plainResolver": "127.0.0.1", "speedTestBase": "http://127.0.0.1:9"}, f)
    # Web storage and keyring of its own: the fixture runs above left theirs.
    app_env = dict(env, QN_DEV_ENDPOINTS=endpoints)
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
        app_env[name] = os.path.join(base, "product-" + name.lower())
        os.makedirs(app_env[name], mode=0o700)
    subprocess.run(["secret-tool", "clear", "purpose", "access-token"], env=env, check=False)
    work = os.path.join(base, "product")
    os.makedirs(work)

    def start():
        return subprocess.Popen([PRODUCT], env=app_env, cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def stop(proc):
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()

    def paths(kind):
        return [r["path"] for r in provider.requests() if r["path"] == kind]

    try:
        app = start()
        window = find_window(env)
        check(window is not None, "the product's window opens")
        if window is None:
            stop(app)
            return
        time.sleep(4)  # the page's first screen (sign-in: no call reaches the provider)
        # The sign-in form of the 400 x 635 window: user name and password boxes.
        # The page handles input after the X server has taken it: pause between the steps so
        # that no key lands in the next box.
        for step in (["mousemove", "--window", window, "200", "263", "click", "1"],
                     ["type", "--delay", "40", "demo"],
                     ["mousemove", "--window", window, "200", "311", "click", "1"],
                     ["type", "--delay", "40", "demo-password"],
                     ["key", "Return"]):
            x(env, "xdotool", *step)
            time.sleep(0.7)
        signed_in = wait_until(lambda: paths("/getServers/"), 60)
        check(bool(signed_in), "signing in through the window reaches the catalogue")
        logins = paths("/login/")
        check(len(logins) == 1, "one sign-in request (got %d)" % len(logins))
        token = subprocess.run(["secret-tool", "lookup", "purpose", "access-token"], env=env,
                               capture_output=True, text=True).stdout.strip()
        check(len(token) == 32, "the token is in the secret service")
        if shutil.which("import"):
            subprocess.run(["import", "-window", window,
                            os.path.join(ARTIFACTS, "product_signed_in.png")], env=env)
        check(stop(app) == 0, "the product ends with status 0")

        storage = web_storage(app_env["XDG_DATA_HOME"])
        check(storage.get("QN.Username") == "demo",
              "web storage keeps QN.Username (got %r)" % storage.get("QN.Username"))
        check("QN.ExpireDate" in storage and "QN.Multilogin" in storage,
              "web storage keeps the expiry and multilogin")
        check("QN.Token" not in storage and token not in "".join(storage.values()),
              "no token in web storage")

        before = len(provider.requests())
        again = start()
        me = wait_until(lambda: [r for r in provider.requests()[before:]
                                 if r["path"] == "/getMe/"], 60)
        check(bool(me) and me[0]["payload"].get("token") == token,
              "after a restart the page asks for the account with the kept token")
        refreshed = wait_until(lambda: [r for r in provider.requests()[before:]
                                        if r["path"] == "/getServers/"], 60)
        check(bool(refreshed), "after a restart the signed-in page refreshes the catalogue")
        check(not [r for r in provider.requests()[before:] if r["path"] == "/login/"],
              "no new sign-in after the restart")
        window = find_window(env)
        if window and shutil.which("import"):
            time.sleep(1)
            subprocess.run(["import", "-window", window,
                            os.path.join(ARTIFACTS, "product_after_restart.png")], env=env)
        check(stop(again) == 0, "the restarted product ends with status 0")
    finally:
        provider.stop()


if __name__ == "__main__":
    main()
