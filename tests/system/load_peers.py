"""Peers for the fault and load runs through the tunnel.

  stream ADDRESS PORT LOG    HTTP: GET sends a body of 1 GiB at about 4 MB/s, in 64 KiB pieces;
                             LOG gets "<peer> <bytes sent>" when the connection ends
  echo ADDRESS PORT          TCP echo, any number of connections
  load ADDRESS PORT N SECONDS
                             N connections at once; each sends a numbered 64-byte line every
                             second for SECONDS and checks that every line comes back whole and
                             in order; prints one JSON line with the counts
"""

import asyncio
import json
import sys
import time

CHUNK = 64 * 1024
BODY = 1 << 30


def serve_stream(address, port, logfile):
    async def handle(reader, writer):
        peer = writer.get_extra_info("peername")[0]
        sent = 0
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % BODY)
            piece = bytes(CHUNK)
            while sent < BODY:
                writer.write(piece)
                await writer.drain()
                sent += CHUNK
                await asyncio.sleep(CHUNK / 4e6)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            with open(logfile, "a") as f:
                f.write(f"{peer} {sent}\n")
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, address, int(port))
        async with server:
            await server.serve_forever()
    asyncio.run(main())


def serve_echo(address, port):
    async def handle(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(handle, address, int(port), backlog=4096)
        async with server:
            await server.serve_forever()
    asyncio.run(main())


def run_load(address, port, count, seconds):
    count, seconds = int(count), int(seconds)
    totals = {"connections": count, "opened": 0, "completed": 0, "failed": 0, "lines_sent": 0,
              "lines_back": 0, "bytes_sent": 0, "bytes_back": 0, "wrong": 0, "errors": {}}

    async def one(index, start_at):
        await asyncio.sleep(max(0.0, start_at - time.monotonic()))
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(address, int(port)), 20)
        except (OSError, asyncio.TimeoutError) as e:
            totals["failed"] += 1
            totals["errors"][type(e).__name__] = totals["errors"].get(type(e).__name__, 0) + 1
            return
        totals["opened"] += 1
        ok = True
        try:
            for n in range(seconds):
                line = f"{index:06d} {n:06d} ".encode().ljust(63, b"q") + b"\n"
                writer.write(line)
                await writer.drain()
                totals["lines_sent"] += 1
                totals["bytes_sent"] += len(line)
                back = await asyncio.wait_for(reader.readexactly(len(line)), 20)
                totals["bytes_back"] += len(back)
                if back != line:
                    totals["wrong"] += 1
                    ok = False
                    break
                totals["lines_back"] += 1
                await asyncio.sleep(1)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            ok = False
            totals["errors"][type(e).__name__] = totals["errors"].get(type(e).__name__, 0) + 1
        writer.close()
        if ok:
            totals["completed"] += 1

    async def main():
        # Opened over the first two seconds, so that the connects do not all meet at once.
        begin = time.monotonic()
        await asyncio.gather(*(one(i, begin + 2.0 * i / count) for i in range(count)))
        totals["seconds"] = round(time.monotonic() - begin, 1)

    asyncio.run(main())
    print(json.dumps(totals), flush=True)


if __name__ == "__main__":
    kind, args = sys.argv[1], sys.argv[2:]
    {"stream": serve_stream, "echo": serve_echo, "load": run_load}[kind](*args)
