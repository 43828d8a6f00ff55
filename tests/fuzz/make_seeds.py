#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: one well-formed message per
case, behind the steering bytes that each target reads first."""
import os
import struct
import sys

L = {1: 336, 2: 72, 3: 336, 4: 336, 5: 584, 6: 12}
MAGIC = 0x0A1B2C3D


def text(s, area):
    b = s.encode()
    return b + bytes(area - len(b))


def payload(t, fill=True):
    if t == 1:
        return text("BOOT", 64) + text("tftp://h/bootimg.bin", 256) + bytes(8) + struct.pack(">I", 3) + bytes(4)
    if t == 2:
        return text("BOOT", 64) + struct.pack(">II", 3, 1)
    if t in (3, 4):
        subject = "bootimg.bin" if t == 3 else "BOOT=tftp://h/bootimg.bin"
        return text("BOOT", 64) + text(subject, 256) + bytes(8) + struct.pack(">II", 2, 3 if t == 4 else 0)
    if t == 5:
        return text("BOOT", 64) + text("tftp://h/bootimg.bin", 256) + struct.pack(">II", 3, 1) + text("tftp://h/bootimg.bin", 256)
    return struct.pack("<I", 0xAD778178) + struct.pack(">II", 1, 2)


def message(t, body, hdr_ret=0, tlv_ret=0, tlv_len=None, payload_len=None):
    tlv_len = len(body) if tlv_len is None else tlv_len
    payload_len = 8 + len(body) if payload_len is None else payload_len
    return struct.pack(">IHHII", MAGIC, 1, 16, payload_len, hdr_ret) + struct.pack(">HHI", t, tlv_len, tlv_ret) + body


def write(root, target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main(root):
    # dispatch: opcode selector, response flag, flags (callbacks, level), message
    for t in range(1, 7):
        write(root, "bootvar_dispatch", f"reply-type{t}", b"\0\0\0" + message(t, payload(t)))
    write(root, "bootvar_dispatch", "reply-tlv-status", b"\0\0\0" + message(1, payload(1), tlv_ret=5))
    write(root, "bootvar_dispatch", "reply-hdr-status", b"\0\0\x40" + message(2, payload(2), hdr_ret=5))
    write(root, "bootvar_dispatch", "reply-type7", b"\0\0\x40" + message(7, bytes(16)))
    write(root, "bootvar_dispatch", "reply-short-len", b"\0\0\x40" + message(1, payload(1), payload_len=4))
    write(root, "bootvar_dispatch", "not-response", b"\0\xf0\x40" + message(2, payload(2)))
    # sync reply: operation and mode, faults, buffer size (2 bytes), identifier size, reply
    for op in range(6):
        t = op + 1
        write(root, "bootvar_sync_reply", f"reply-op{op}", bytes([op, 0, 64, 0, 16]) + message(t, payload(t)))
        write(root, "bootvar_sync_reply", f"status-op{op}", bytes([op, 0, 8, 0, 4]) + message(t, payload(t), tlv_ret=7))
    write(root, "bootvar_sync_reply", "hdr-status", bytes([1, 0, 8, 0, 4]) + message(2, payload(2), hdr_ret=0x40450018))
    write(root, "bootvar_sync_reply", "interrupted", bytes([1, 0x90, 8, 0, 4]) + message(2, payload(2)))
    # clear-all: faults, reply
    write(root, "bootvar_clear_all", "answer-0", b"\0" + struct.pack(">I", 0))
    write(root, "bootvar_clear_all", "answer-258", b"\x08" + struct.pack(">I", 258))
    write(root, "bootvar_clear_all", "answer-short", b"\0\1\2")
    # autocopy: flags, arg (4 bytes), reply
    write(root, "bootvar_autocopy", "in-progress", b"\0" + bytes(4) + struct.pack("<I", 1))
    write(root, "bootvar_autocopy", "idle", b"\0" + b"\xff" * 4 + struct.pack("<I", 0))
    write(root, "bootvar_autocopy", "failed", b"\x01\x05" + bytes(4))
    # service: opcode selector, request
    for t in range(1, 7):
        write(root, "bootvard_request", f"request-type{t}", b"\0" + message(t, payload(t)))
    write(root, "bootvard_request", "clear-all", b"\xc0")
    write(root, "bootvard_request", "autocopy", b"\xd8")
    write(root, "bootvard_request", "unknown-opcode", b"\xf0\x01\x02\x03\x04")
    # texts: 0 a store, 1 a control file; the text
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service", "sample-store.json")
    with open(sample, "rb") as f:
        write(root, "bootvard_texts", "sample-store", b"\0" + f.read())
    write(root, "bootvard_texts", "store-escapes", b'\0{"variables": {"A~/B": {"swid": "\\u00e9\\"x", "uris": {"007": "a:b"}}}}')
    write(root, "bootvard_texts", "store-twice", b'\0{"variables": {"A": {}, "A": {}}}')
    write(root, "bootvard_texts", "store-nul", b'\0{"autocopy": true}\0{')
    # A URI whose image is empty, which check-image is never asked for.
    write(root, "bootvard_texts", "store-empty-image", b'\0{"variables":{"B":{"uris": {"0":"f:"}}}}')
    write(root, "bootvard_texts", "control", b'\1{"delay_ms": 200, "drop": false, "hdr_status": 5, "tlv_status": 7, "opcode": 2777, "type": 3}')
    write(root, "bootvard_texts", "control-overflow", b'\1{"delay_ms": 1e400}')
    # capture decode: a steering byte (bit 0: read again as a growing file,
    # bit 1: JSON rather than lines, the rest: how fast it grows), then a
    # pcap or pcapng file
    def record(opcode, msg, sent=0, response=0, token=0x1A2B3C4D, error=0):
        ends = (0xFE000000, 80, 0x11, 40000) if response else (0x11, 40000, 0xFE000000, 80)
        return struct.pack(">BBHIIIIIIHH", 1, sent, 32, *ends, opcode, token, response, error) + msg

    def pcap(records, order="<", nanos=False, t=1700000000):
        b = struct.pack(order + "IHHiIII", 0xA1B23C4D if nanos else 0xA1B2C3D4, 2, 4, 0, 0, 65568, 147)
        for i, rec in enumerate(records):
            b += struct.pack(order + "IIII", t + i, 250 + i, len(rec), len(rec)) + rec
        return b

    def block(order, kind, body):
        body += bytes(-len(body) % 4)
        return struct.pack(order + "II", kind, len(body) + 12) + body + struct.pack(order + "I", len(body) + 12)

    def pcapng(records, order="<", options=b""):
        b = block(order, 0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))
        b += block(order, 1, struct.pack(order + "HHI", 147, 0, 65568) + options + bytes(4))
        for i, rec in enumerate(records):
            ts = (1700000000 + i) * 1000000 + 250
            b += block(order, 6, struct.pack(order + "IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(rec), len(rec)) + rec)
        return b

    for t in range(1, 7):
        exchange = [record(2777, message(t, payload(t))), record(2777, message(t, payload(t)), sent=1, response=1)]
        write(root, "capture_decode", f"exchange-type{t}", bytes([2 * (t % 2)]) + pcap(exchange))
    write(root, "capture_decode", "clear-all", b"\x03" + pcap([record(2779, b""), record(2779, struct.pack(">I", 0), 1, 1)]))
    write(root, "capture_decode", "autocopy", b"\x0a" + pcap([record(2754, b""), record(2754, struct.pack("<I", 1), 1, 1)], ">"))
    write(root, "capture_decode", "identifier", b"\0" + pcap([record(2791, b"BOOT"), record(2791, bytes(4) + b"img", 1, 1)], nanos=True))
    write(root, "capture_decode", "refused", b"\0" + pcap([record(2777, message(2, b"", hdr_ret=0x40460001, tlv_ret=0x40460001), 1, 1)]))
    write(root, "capture_decode", "not-sent", b"\0" + pcap([record(2777, message(2, payload(2)), sent=1, error=2)]))
    write(root, "capture_decode", "past-2038", b"\x02" + pcap([record(2777, message(2, payload(2))), record(2777, message(2, payload(2)), 1, 1)], t=0x7FFFFFFF))
    exchange = [record(2777, message(2, payload(2))), record(2777, message(2, payload(2)), sent=1, response=1)]
    write(root, "capture_decode", "pcapng", b"\x05" + pcapng(exchange))
    write(root, "capture_decode", "pcapng-json", b"\x02" + pcapng(exchange))
    write(root, "capture_decode", "pcapng-big-endian", b"\0" + pcapng(exchange, ">"))
    # nanoseconds (if_tsresol 9) and an offset of -2^62 seconds (if_tsoffset)
    write(root, "capture_decode", "pcapng-offset", b"\x02" + pcapng(exchange, "<", struct.pack("<HHB3xHHq", 9, 1, 9, 14, 8, -(1 << 62))))

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
