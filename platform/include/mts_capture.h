/*
 * Captures of MTS traffic (a host stand-in addition): the records that
 * bootvard --capture and MTS_CAPTURE=FILE write, and that bootvarctl decode
 * and the Wireshark dissector read (docs/capture.md).
 *
 * A capture is a pcap file with microsecond timestamps and link type
 * LINKTYPE_USER0 (DLT_USER0, 147). Each record is one message as the
 * capturing process sent or received it: the 32-byte header below, then the
 * message's payload bytes exactly as they travelled. Every field of the
 * header is in network byte order.
 */
#ifndef MTS_CAPTURE_H
#define MTS_CAPTURE_H

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MTS_CAPTURE_LINKTYPE 147u /* LINKTYPE_USER0 / DLT_USER0 */
#define MTS_CAPTURE_VERSION 1u
#define MTS_CAPTURE_HDR_LEN 32u
/* A record holds at most the header and the largest payload (MTS_MAX_PAYLOAD). */
#define MTS_CAPTURE_SNAPLEN (MTS_CAPTURE_HDR_LEN + 65536u)

/* direction: as the capturing process saw the message. */
#define MTS_CAPTURE_RECEIVED 0u
#define MTS_CAPTURE_SENT 1u

/* flags */
#define MTS_CAPTURE_FLAG_RESPONSE 0x0001u

typedef struct mts_capture_hdr {
    uint8_t version;   /* MTS_CAPTURE_VERSION */
    uint8_t direction; /* MTS_CAPTURE_RECEIVED or MTS_CAPTURE_SENT */
    uint16_t hdr_len;  /* MTS_CAPTURE_HDR_LEN: where the payload begins; a reader skips
                          what a later version adds before it */
    uint32_t src_node; /* where the message came from ... */
    uint32_t src_sap;
    uint32_t dst_node; /* ... and where it went */
    uint32_t dst_sap;
    uint32_t opcode;
    uint32_t token;    /* request/response token; a response carries its request's */
    uint16_t flags;    /* MTS_CAPTURE_FLAG_RESPONSE for a response */
    uint16_t error;    /* 0, or the errno of a send that failed: the message never left */
} mts_capture_hdr;

#define MTS_CAPTURE_LAYOUT_CHECK(name, cond) typedef char mts_capture_layout_##name[(cond) ? 1 : -1]
MTS_CAPTURE_LAYOUT_CHECK(size, sizeof(mts_capture_hdr) == MTS_CAPTURE_HDR_LEN);
MTS_CAPTURE_LAYOUT_CHECK(direction, offsetof(mts_capture_hdr, direction) == 1);
MTS_CAPTURE_LAYOUT_CHECK(hdr_len, offsetof(mts_capture_hdr, hdr_len) == 2);
MTS_CAPTURE_LAYOUT_CHECK(src_node, offsetof(mts_capture_hdr, src_node) == 4);
MTS_CAPTURE_LAYOUT_CHECK(src_sap, offsetof(mts_capture_hdr, src_sap) == 8);
MTS_CAPTURE_LAYOUT_CHECK(dst_node, offsetof(mts_capture_hdr, dst_node) == 12);
MTS_CAPTURE_LAYOUT_CHECK(dst_sap, offsetof(mts_capture_hdr, dst_sap) == 16);
MTS_CAPTURE_LAYOUT_CHECK(opcode, offsetof(mts_capture_hdr, opcode) == 20);
MTS_CAPTURE_LAYOUT_CHECK(token, offsetof(mts_capture_hdr, token) == 24);
MTS_CAPTURE_LAYOUT_CHECK(flags, offsetof(mts_capture_hdr, flags) == 28);
MTS_CAPTURE_LAYOUT_CHECK(error, offsetof(mts_capture_hdr, error) == 30);
#undef MTS_CAPTURE_LAYOUT_CHECK

/* The header of one record, in wire order, from host-order values. */
static inline mts_capture_hdr mts_capture_hdr_make(unsigned direction, uint32_t src_node,
                                                   uint32_t src_sap, uint32_t dst_node,
                                                   uint32_t dst_sap, uint32_t opcode,
                                                   uint32_t token, int response, unsigned error) {
    mts_capture_hdr h;
    memset(&h, 0, sizeof h);
    h.version = MTS_CAPTURE_VERSION;
    h.direction = direction & 0xFFu;
    h.hdr_len = htons(MTS_CAPTURE_HDR_LEN);
    h.src_node = htonl(src_node);
    h.src_sap = htonl(src_sap);
    h.dst_node = htonl(dst_node);
    h.dst_sap = htonl(dst_sap);
    h.opcode = htonl(opcode);
    h.token = htonl(token);
    h.flags = htons(response ? MTS_CAPTURE_FLAG_RESPONSE : 0u);
    h.error = htons(error <= 0xFFFFu ? error : 0u);
    return h;
}

/*
 * The classic pcap file around the records, as every writer of a capture
 * writes it: the file's header once, then each record's header before its
 * bytes, both in the writer's byte order (the magic tells a reader which),
 * with microsecond times.
 */
#define MTS_CAPTURE_PCAP_MAGIC 0xA1B2C3D4u

typedef struct mts_capture_pcap_file {
    uint32_t magic; /* MTS_CAPTURE_PCAP_MAGIC */
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;  /* MTS_CAPTURE_SNAPLEN */
    uint32_t linktype; /* MTS_CAPTURE_LINKTYPE */
} mts_capture_pcap_file;

typedef struct mts_capture_pcap_record {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len; /* the bytes that follow: the capture header and the message */
    uint32_t orig_len; /* the same: a record always holds its message whole */
} mts_capture_pcap_record;

#define MTS_CAPTURE_PCAP_CHECK(name, cond) typedef char mts_capture_pcap_##name[(cond) ? 1 : -1]
MTS_CAPTURE_PCAP_CHECK(file_size, sizeof(mts_capture_pcap_file) == 24);
MTS_CAPTURE_PCAP_CHECK(snaplen, offsetof(mts_capture_pcap_file, snaplen) == 16);
MTS_CAPTURE_PCAP_CHECK(linktype, offsetof(mts_capture_pcap_file, linktype) == 20);
MTS_CAPTURE_PCAP_CHECK(record_size, sizeof(mts_capture_pcap_record) == 16);
MTS_CAPTURE_PCAP_CHECK(incl_len, offsetof(mts_capture_pcap_record, incl_len) == 8);
#undef MTS_CAPTURE_PCAP_CHECK

#define MTS_CAPTURE_PCAP_FILE_INIT \
    { MTS_CAPTURE_PCAP_MAGIC, 2, 4, 0, 0, MTS_CAPTURE_SNAPLEN, MTS_CAPTURE_LINKTYPE }

/* A record's header: its time (the seconds as the format holds them, 32
 * bits of them) and the length of the record that follows. */
static inline mts_capture_pcap_record mts_capture_pcap_record_make(uint32_t sec, uint32_t usec,
                                                                   uint32_t len) {
    mts_capture_pcap_record r;
    r.ts_sec = sec;
    r.ts_usec = usec;
    r.incl_len = len;
    r.orig_len = len;
    return r;
}

#ifdef __cplusplus
}
#endif

#endif /* MTS_CAPTURE_H */
