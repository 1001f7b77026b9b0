#!/usr/bin/env python3
"""A name server for a test's network namespace: every A query is answered
with the one address given, every other query with no record.

usage: name_server.py LISTEN_ADDRESS ANSWER_ADDRESS
"""
import socket
import struct
import sys


def question_end(packet):
    """The offset after the first question, or None."""
    at = 12
    while at < len(packet):
        length = packet[at]
        if length == 0:
            return at + 5 if at + 5 <= len(packet) else None
        if length & 0xC0:
            return None
        at += 1 + length
    return None


def answer(packet, address):
    if len(packet) < 12:
        return None
    (ident, flags, qdcount) = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    end = question_end(packet)
    if end is None:
        return None
    qtype, qclass = struct.unpack("!HH", packet[end - 4:end])
    records = b""
    if qtype == 1 and qclass == 1:
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    head = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1,
                       1 if records else 0, 0, 0)
    return head + packet[12:end] + records


def main():
    listen, address = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    print("ready", flush=True)
    while True:
        packet, peer = s.recvfrom(4096)
        reply = answer(packet, address)
        if reply:
            s.sendto(reply, peer)


if __name__ == "__main__":
    main()
