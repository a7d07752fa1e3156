#!/usr/bin/python3
"""Talks to a provider API the way the app does, for trying the local world by hand.

  client.py login USER PASSWORD        prints the reply (the token is its "msg")
  client.py me TOKEN
  client.py servers TOKEN

Options: --base https://127.0.0.1:18443/api/v2windows --ca build/world/ca.pem
         --key-hex/--nonce-hex (the local world's by default).
"""
import argparse
import json
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qcodec import Codec  # noqa: E402


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("call", choices=["login", "me", "servers"])
    p.add_argument("args", nargs="*")
    p.add_argument("--base", default="https://127.0.0.1:18443/api/v2windows")
    p.add_argument("--ca", default=os.path.join(root, "build", "world", "ca.pem"))
    p.add_argument("--key-hex", default="6c6f63616c2d776f726c642d6b657921")
    p.add_argument("--nonce-hex", default="6c6f63616c2d6e6f6e636521")
    a = p.parse_args()
    codec = Codec(a.key_hex, a.nonce_hex)
    if a.call == "login":
        if len(a.args) != 2:
            p.error("login USER PASSWORD")
        path, payload = "/login/", {"password": a.args[1], "username": a.args[0]}
    else:
        if len(a.args) != 1:
            p.error(f"{a.call} TOKEN")
        path = "/getMe/" if a.call == "me" else "/getServers/"
        payload = {"token": a.args[0]}
    body = "data=" + urllib.parse.quote_plus(codec.seal(json.dumps(payload).encode()))
    request = urllib.request.Request(a.base + path, data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    context = ssl.create_default_context(cafile=a.ca)
    try:
        with urllib.request.urlopen(request, context=context) as reply:
            sealed = reply.read().decode()
    except urllib.error.HTTPError as err:
        sealed = err.read().decode()
    print(json.dumps(json.loads(codec.open(sealed)), indent=2))


if __name__ == "__main__":
    main()
