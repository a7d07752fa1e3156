#!/usr/bin/python3
"""Seals or opens a JSON list of texts: sealtool.py seal|open KEY_HEX NONCE_HEX < in.json.

Texts are JSON strings; for "seal" each is encoded as UTF-8 first. Prints a JSON list; an item
that cannot be opened becomes null.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qcodec import Codec  # noqa: E402


def main() -> int:
    if len(sys.argv) != 4 or sys.argv[1] not in ("seal", "open"):
        print(__doc__, file=sys.stderr)
        return 2
    codec = Codec(sys.argv[2], sys.argv[3])
    items = json.load(sys.stdin)
    out = []
    for item in items:
        if sys.argv[1] == "seal":
            out.append(codec.seal(item.encode("utf-8")))
        else:
            try:
                out.append(codec.open(item).decode("utf-8"))
            except Exception:  # noqa: BLE001 - any failure to open is reported as null
                out.append(None)
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
