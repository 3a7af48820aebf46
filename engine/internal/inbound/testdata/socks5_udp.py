#!/usr/bin/env python3
"""A SOCKS5 UDP ASSOCIATE client for the proxy's tests.

Usage: socks5_udp.py PROXY_HOST PROXY_PORT ECHO_PORT

Asks the proxy for an association, exchanges datagrams with the UDP echo
server on 127.0.0.1:ECHO_PORT through it (by address and by name), checks
that a datagram from another socket is not relayed, closes the TCP
connection and checks that the relay stops answering. Prints the relay's
port on the first line and "ok" on the second, or the failure.
"""
import socket
import struct
import sys


def header(atyp, addr, port):
    if atyp == 1:
        return b"\0\0\0\x01" + socket.inet_aton(addr) + struct.pack(">H", port)
    name = addr.encode()
    return b"\0\0\0\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise RuntimeError("proxy closed the connection")
        out += chunk
    return out


def associate(host, port):
    """Opens an association: the control connection, the client's UDP
    socket on 127.0.0.1 and the relay's address."""
    ctl = socket.create_connection((host, port), timeout=5)
    ctl.sendall(b"\x05\x01\x00")
    if recv_exact(ctl, 2) != b"\x05\x00":
        raise RuntimeError("method refused")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(2)
    # Name the port the datagrams will come from.
    ctl.sendall(b"\x05\x03\x00\x01\0\0\0\0" + struct.pack(">H", udp.getsockname()[1]))
    rep = recv_exact(ctl, 10)
    if rep[:4] != b"\x05\x00\x00\x01":
        raise RuntimeError("association refused: %r" % rep)
    return ctl, udp, (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])


def main():
    host, port, echo_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ctl, udp, relay = associate(host, port)
    print(relay[1], flush=True)

    for i, (atyp, addr) in enumerate([(1, "127.0.0.1"), (3, "localhost"), (1, "127.0.0.1")] * 5):
        payload = b"datagram %d " % i + bytes(range(256)) * (i + 1)
        udp.sendto(header(atyp, addr, echo_port) + payload, relay)
        data, sender = udp.recvfrom(65536)
        want = header(1, "127.0.0.1", echo_port)
        if sender != relay or data[: len(want)] != want or data[len(want):] != payload:
            raise RuntimeError("datagram %d came back wrong" % i)

    # Another sender on the client's address: not relayed.
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    other.settimeout(0.5)
    other.sendto(header(1, "127.0.0.1", echo_port) + b"intruder", relay)
    try:
        other.recvfrom(65536)
        raise RuntimeError("a datagram from another sender was relayed")
    except socket.timeout:
        pass

    # Closing the TCP connection ends the association.
    ctl.close()
    udp.settimeout(0.3)
    for _ in range(20):
        try:
            udp.sendto(header(1, "127.0.0.1", echo_port) + b"late", relay)
            udp.recvfrom(65536)
        except (socket.timeout, ConnectionRefusedError):
            break
    else:
        raise RuntimeError("the relay still answers after the TCP connection closed")
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints what went wrong
        print("failed:", e)
        sys.exit(1)
