#!/usr/bin/env python3
"""A SOCKS5 UDP ASSOCIATE client for the engine's datagram tests.

Usage: udp_associate.py PROXY_HOST PROXY_PORT TARGET...

A TARGET is HOST:PORT (an IPv4 address or a name, sent as such) or "relay"
for the association's own relay socket. Sends one datagram to each target
in turn through one association and prints one line per target: the
answer's source as "ATYP HOST PORT" and "same" when the payload came back
unchanged (else "changed"), or "none" when no answer came within a second
(0.3 s for the relay).
"""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True  # leave nothing behind in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../inbound/testdata"))
from socks5_udp import associate  # noqa: E402


def header(host, port):
    try:
        return b"\0\0\0\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    except OSError:
        name = host.encode()
        return b"\0\0\0\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def source(data):
    atyp = data[3]
    if atyp == 1:
        return "1 %s %d" % (socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0]), 10
    if atyp == 3:
        n = data[4]
        name = data[5 : 5 + n].decode()
        return "3 %s %d" % (name, struct.unpack(">H", data[5 + n : 7 + n])[0]), 7 + n
    return "4 %s %d" % (socket.inet_ntop(socket.AF_INET6, data[4:20]), struct.unpack(">H", data[20:22])[0]), 22


def main():
    host, port, targets = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    ctl, udp, relay = associate(host, port)
    for i, t in enumerate(targets):
        if t == "relay":
            h, p = relay
        else:
            h, p = t.rsplit(":", 1)
        payload = b"datagram %d " % i + bytes(range(256))
        udp.sendto(header(h, int(p)) + payload, relay)
        # The relay itself never answers: no need to wait long for that.
        udp.settimeout(0.3 if t == "relay" else 1)
        try:
            data, _ = udp.recvfrom(65536)
        except socket.timeout:
            print("none", flush=True)
            continue
        src, n = source(data)
        print(src, "same" if data[n:] == payload else "changed", flush=True)
    ctl.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints what went wrong
        print("failed:", e)
        sys.exit(1)
