#!/usr/bin/python3
"""A gun stream service on Python's gRPC library, for the engine's "grpc" transport tests.

Serves /<service>/Tun: each request message is a Hunk (bytes data = 1), and so is each reply.
With --echo the data comes back as it came; with --forward HOST:PORT each call is one TCP
connection there, so that the protocol inside is checked by the server behind. Every call and
its byte counts are printed, flushed, so that tests can read them.
"""

import argparse
import socket
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def hunk_class():
    proto = descriptor_pb2.FileDescriptorProto(name="gun_peer.proto", package="gunpeer", syntax="proto3")
    message = proto.message_type.add(name="Hunk")
    message.field.add(name="data", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_BYTES,
                      label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    descriptor = pool.FindMessageTypeByName("gunpeer.Hunk")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


Hunk = hunk_class()


def log(text):
    print(text, flush=True)


def echo(requests, context):
    received = 0
    for hunk in requests:
        received += len(hunk.data)
        yield Hunk(data=hunk.data)
    log(f"echo call ended after {received} bytes")


def forwarder(target):
    host, port = target.rsplit(":", 1)

    def tun(requests, context):
        upstream = socket.create_connection((host, int(port)))
        log(f"call {context.peer()} forwarded to {target}")
        sent = [0]

        def pump_up():
            try:
                for hunk in requests:
                    upstream.sendall(hunk.data)
                    sent[0] += len(hunk.data)
                upstream.shutdown(socket.SHUT_WR)
            except (OSError, grpc.RpcError):
                pass

        threading.Thread(target=pump_up, daemon=True).start()
        received = 0
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                received += len(data)
                yield Hunk(data=data)
        finally:
            upstream.close()
            log(f"call ended: {sent[0]} bytes up, {received} down")

    return tun


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--echo", action="store_true")
    mode.add_argument("--forward")
    args = parser.parse_args()

    handler = echo if args.echo else forwarder(args.forward)
    service = grpc.method_handlers_generic_handler(args.service, {
        "Tun": grpc.stream_stream_rpc_method_handler(
            handler, request_deserializer=Hunk.FromString,
            response_serializer=Hunk.SerializeToString)
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[service])
    address = f"127.0.0.1:{args.port}"
    if args.cert:
        with open(args.cert, "rb") as c, open(args.key, "rb") as k:
            credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
        server.add_secure_port(address, credentials)
    else:
        server.add_insecure_port(address)
    server.start()
    log(f"serving /{args.service}/Tun on {address}{' with tls' if args.cert else ''}")
    server.wait_for_termination()


if __name__ == "__main__":
    sys.exit(main())
