#!/usr/bin/env python3
"""Writes a large capture of bootvard's kind (pcap, link type 147) for the
replay figures of docs/RELIABILITY.md.

usage: replay_capture.py KIND SIZE FILE
  KIND  unanswered: is-set requests, each of a name of its own, none answered
                    (a client's capture of a service that dropped them);
        session:    a session of the same 8 requests and their answers, played
                    again and again (answers that alternate with a clear-all,
                    so that each request has two);
        distinct:   requests of names of their own, each answered once
  SIZE  bytes, at least (the last record may take it a little beyond)
"""
import struct
import sys

LINKTYPE = 147
OPC_BOOTVAR, OPC_CLEAR_ALL = 2777, 2779
SERVICE, SERVICE_SAP = 0xFE000000, 80
CLIENT, CLIENT_SAP = 0x11, 40001


def capture_header(answer, opcode, token):
    src, src_sap, dst, dst_sap = (SERVICE, SERVICE_SAP, CLIENT, CLIENT_SAP) if answer else \
        (CLIENT, CLIENT_SAP, SERVICE, SERVICE_SAP)
    return struct.pack(">BBHIIIIIIHH", 1, 1 if answer else 0, 32, src, src_sap, dst, dst_sap,
                       opcode, token, 1 if answer else 0, 0)


def boot_variable(tlv_type, payload, status=0, tlv_status=0):
    return struct.pack(">IHHIIHHI", 0x0A1B2C3D, 1, 16, 8 + len(payload), status, tlv_type,
                       len(payload), tlv_status) + payload


def is_set(name, selector=0, value=None):
    record = name.encode().ljust(64, b"\0") + struct.pack(">I", selector)
    record += struct.pack(">I", value if value is not None else 0)
    return boot_variable(2, record)


def main():
    kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path, "wb", buffering=1 << 22) as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65568, LINKTYPE))
        written = 24
        token = 0
        chunk = []

        def record(answer, opcode, message):
            nonlocal written
            body = capture_header(answer, opcode, token) + message
            sec = 1700000000 + token // 1000
            chunk.append(struct.pack("<IIII", sec, token % 1000 * 1000, len(body), len(body)) + body)
            written += 16 + len(body)
            if len(chunk) >= 10000:
                out.write(b"".join(chunk))
                chunk.clear()

        session = [(OPC_BOOTVAR, is_set("BOOT", s), is_set("BOOT", s, 1)) for s in range(4)]
        session += [(OPC_BOOTVAR, is_set("RECOVERY", s), is_set("RECOVERY", s, 0)) for s in range(3)]
        round_no = 0
        while written < size:
            if kind == "unanswered":
                token += 1
                record(False, OPC_BOOTVAR, is_set("V%08d" % token))
            elif kind == "session":
                round_no += 1
                for opcode, request, answer in session:
                    token += 1
                    record(False, opcode, request)
                    record(True, opcode, answer)
                token += 1
                record(False, OPC_CLEAR_ALL, b"")
                record(True, OPC_CLEAR_ALL, struct.pack(">I", 0x40460006 if round_no % 2 else 0))
            elif kind == "distinct":
                token += 1
                name = "V%08d" % token
                record(False, OPC_BOOTVAR, is_set(name))
                record(True, OPC_BOOTVAR, is_set(name, 0, 1))
            else:
                sys.exit("unknown kind " + kind)
        out.write(b"".join(chunk))


if __name__ == "__main__":
    main()
