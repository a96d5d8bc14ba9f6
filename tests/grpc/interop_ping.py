"""A stock gRPC client (python3-grpcio) against a ZududOR server.

Usage: interop_ping.py PORT
Calls /zududor.ZududOr/Ping with an empty PingRequest and prints the PingResponse's message;
then calls a path that no service serves and prints its status code and message. Exits 0
when both calls behaved, 1 otherwise. Messages are encoded by hand: PingRequest has no
fields, and PingResponse is field 1, a string.
"""
import sys

import grpc


def decode_ping_response(data: bytes) -> str:
    if not data:
        return ""
    if data[0] != 0x0A:
        raise ValueError(f"unexpected key {data[0]:#x}")
    length, shift, pos = 0, 0, 1
    while True:
        byte = data[pos]
        pos += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return data[pos:pos + length].decode("utf-8")


def main() -> int:
    port = int(sys.argv[1])
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        ping = channel.unary_unary("/zududor.ZududOr/Ping")
        answer = ping(b"", timeout=60)
        print(f"ping: {decode_ping_response(answer)}")

        unknown = channel.unary_unary("/zududor.ZududOr/ping")
        try:
            unknown(b"", timeout=60)
            print("unknown path: answered")
            return 1
        except grpc.RpcError as error:
            print(f"unknown path: {error.code().name} {error.details()!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
