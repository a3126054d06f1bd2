"""Hostile peers of the service's UDP port, for tests/system/camtool_flood_test.sh
and bench/flood_bench.sh. Each writes READY_FILE once its socket is open, then
floods until it is killed.

  flood_peers.py answer READY_FILE
      waits for one discovery request on port 10008, then answers its sender
      without end, each reply naming another camera at 10.77.0.120, the first
      with terminal escape sequences in its model and version
  flood_peers.py ask READY_FILE ADDRESS [COUNT]
      sends framed discovery requests to ADDRESS:10008 as fast as it can,
      COUNT of them (then writes READY_FILE.sent and ends), or without end
"""
import json
import socket
import struct
import sys


def framed(body, response):
    seq = 0x8000 if response else 0
    return b"qarn" + struct.pack("<ibBHH2x", len(body), 0, 0, seq, 0) + body


def reply(n, model, version):
    mac = "02:5a:%02x:%02x:%02x:%02x" % (n >> 24 & 255, n >> 16 & 255, n >> 8 & 255, n & 255)
    data = {"SerialNumber": "FLOOD%06d" % n, "Ipv4": "10.77.0.120", "Mac": mac, "DeviceModel": model,
            "Version": version}
    return framed(json.dumps({"Header": {"Code": 0, "SendType": "Broadcast"}, "Data": data}).encode() + b"\0", True)


def answer(ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 10008))
    open(ready, "w").close()
    while True:
        data, sender = s.recvfrom(2000)
        if data[:4] == b"qarn" and b"/Update/Discovery" in data:
            break
    s.sendto(reply(0, "\x1b]0;owned\x07\x1b[2J", "V1\rFAKE"), sender)
    n = 1
    while True:
        s.sendto(reply(n, "FAKE", "V0"), sender)
        n += 1


def ask(ready, address, count):
    request = framed(b'{"Header":{"Uri":"/Update/Discovery","Method":"Get"}}\0', False)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((address, 10008))
    open(ready, "w").close()
    sent = 0
    while count is None or sent < count:
        try:
            s.send(request)
            sent += 1
        except OSError:
            pass
    open(ready + ".sent", "w").close()


if __name__ == "__main__":
    if sys.argv[1] == "answer":
        answer(sys.argv[2])
    else:
        ask(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else None)
