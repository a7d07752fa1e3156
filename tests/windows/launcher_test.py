#!/usr/bin/env python3
"""The Wine tests' launcher: the secret, output, stop, and clean-up when a test or wine-run goes."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher.py")
SECRET = "5ecret0f0ne7est0nly"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False


class LauncherTest(unittest.TestCase):
    def setUp(self):
        env = dict(os.environ, QN_LAUNCHER_SECRET=SECRET)
        self.proc = subprocess.Popen([sys.executable, LAUNCHER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.port = int(self.proc.stdout.readline())

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)

    def connect(self, request):
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        conn.sendall((json.dumps(request) + "\n").encode())
        return conn, conn.makefile("r")

    def request(self, argv, **extra):
        return dict({"secret": SECRET, "argv": argv}, **extra)

    def test_wrong_or_missing_secret_gets_no_answer_and_runs_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            mark = os.path.join(d, "ran")
            for request in ({"secret": "guess", "argv": ["touch", mark]}, {"argv": ["touch", mark]},
                            ["not", "an", "object"]):
                conn, reader = self.connect(request)
                self.assertEqual(reader.readline(), "")
                conn.close()
            time.sleep(0.2)
            self.assertFalse(os.path.exists(mark))

    def test_lines_and_exit_status_and_no_secret_for_the_program(self):
        conn, reader = self.connect(self.request(
            ["sh", "-c", 'echo one; echo "[$QN_LAUNCHER_SECRET]"; exit 4']))
        self.assertTrue(reader.readline().startswith("started "))
        self.assertEqual(reader.readline(), "out one\n")
        self.assertEqual(reader.readline(), "out []\n")
        self.assertEqual(reader.readline(), "exit 4\n")
        self.assertEqual(reader.readline(), "")
        conn.close()

    def test_a_program_that_cannot_start(self):
        conn, reader = self.connect(self.request(["qn-no-such-program"]))
        self.assertEqual(reader.readline(),
                         "error qn-no-such-program: cannot start: No such file or directory\n")
        conn.close()

    def test_stop_and_a_closed_connection_end_the_group(self):
        for how in ("stop", "close"):
            conn, reader = self.connect(self.request(
                ["sh", "-c", "sleep 60 & echo $!; wait"]))
            leader = int(reader.readline().split()[1])
            grandchild = int(reader.readline().split()[1])
            if how == "stop":
                conn.sendall(b"stop 1000\n")
                self.assertEqual(reader.readline(), "exit 143\n")
            reader.close()
            conn.close()
            self.assertTrue(wait_gone(leader), how)
            self.assertTrue(wait_gone(grandchild), how)

    def test_the_launcher_ends_its_programs_when_wine_run_goes(self):
        conn, reader = self.connect(self.request(["sleep", "60"]))
        pid = int(reader.readline().split()[1])
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=10), 0)
        self.assertTrue(wait_gone(pid))
        conn.close()


if __name__ == "__main__":
    unittest.main()
