#!/usr/bin/env python3
"""A TURN server that never allocates: every STUN request on ADDRESS:PORT
(UDP) is answered 438 Stale Nonce with a fresh nonce, which a client takes
as a reason to ask again, so its allocation stays pending for as long as
this runs. Prints "ready" once it listens; stops on SIGTERM.

    stalling_turn.py ADDRESS PORT
"""
import socket
import struct
import sys


def attribute(kind, value):
    padding = b"\0" * (-len(value) % 4)
    return struct.pack("!HH", kind, len(value)) + value + padding


def stale_nonce(request, serial):
    kind, _, cookie = struct.unpack("!HHI", request[:8])
    transaction = request[8:20]
    error = struct.pack("!HBB", 0, 4, 38) + b"Stale Nonce"
    body = (attribute(0x0009, error) + attribute(0x0014, b"tolva") +
            attribute(0x0015, b"nonce%08d" % serial))
    # The error response of the request's method.
    response_kind = (kind & 0x3EEF) | 0x0110
    return struct.pack("!HHI", response_kind, len(body), cookie) + transaction + body


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    serial = 0
    while True:
        request, peer = server.recvfrom(2048)
        # A STUN request: the two top bits zero, the class bits 00.
        if len(request) < 20 or request[0] & 0xC0 or (request[0] & 0x01) or (request[1] & 0x10):
            continue
        serial += 1
        server.sendto(stale_nonce(request, serial), peer)


if __name__ == "__main__":
    main()
