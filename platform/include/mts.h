/*
 * Message transport service (MTS): addressed messages between the queues of
 * processes, with request/response tokens and a blocking, token-matched
 * receive.
 *
 * The first block is the interface that libbootvar relies on and that the
 * platform's own libmts provides. The second block is what this host
 * stand-in adds so that services and tests can run on an ordinary Linux
 * machine: opening and closing queues, answering a request, and a few
 * accessors.
 */
#ifndef MTS_H
#define MTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mts_addr {
    uint32_t node;
    uint32_t sap;
} mts_addr;

/* Storage that the transport fills; its users never read inside it. */
typedef struct mts_msg {
    uint64_t opaque[8];
} mts_msg;

/* Receive options, ten 32-bit words; mts_recv() reads them so:
 * - word 0 (MTS_RECV_OPT_FLAGS): 1, as libbootvar sets it; the host
 *   transport does not read it.
 * - word 2 (MTS_RECV_OPT_TIMEOUT): the timeout, in the transport's units; the
 *   host transport's unit is MTS_TIMEOUT_SCALE_MS milliseconds (1000 by
 *   default), and there 0 takes only a message that is already there and
 *   MTS_RECV_WAIT_FOREVER waits without limit.
 * - word 3 (MTS_RECV_OPT_TOKEN): the request/response token of the reply to
 *   take, or 0 to take the next message of any kind, in arrival order.
 * - every other word: 0; the host transport does not read them. */
typedef struct mts_recv_opts {
    uint32_t word[10];
} mts_recv_opts;

#define MTS_RECV_OPT_FLAGS   0
#define MTS_RECV_OPT_TIMEOUT 2
#define MTS_RECV_OPT_TOKEN   3

uint32_t mts_my_addr_get(int q);
int mts_send(int q, mts_addr dst, uint32_t opcode, const void *buf, uint32_t len,
             mts_msg *msg, uint32_t a, uint32_t b);
uint32_t mts_rr_token_get(const mts_msg *msg);
int mts_recv(int q, mts_msg *msg, const mts_recv_opts *opts);
int mts_errno_get(int q);
void *mts_payload_get(const mts_msg *msg);
uint32_t mts_opc_get(const mts_msg *msg);
int mts_is_response(const mts_msg *msg);
void mts_drop(int q, mts_msg *msg);

/* ---- host stand-in additions ---------------------------------------- */

/* Number of payload bytes actually received (0 for a sent message). The
 * interface delivers whole messages and gives no size; libbootvar binds
 * this name weakly and asks it only where the running transport has it. */
uint32_t mts_payload_size_get(const mts_msg *msg);

/* Largest payload one message can carry; larger sends fail with EMSGSIZE. */
#define MTS_MAX_PAYLOAD 65536u

/* Receive timeouts (word MTS_RECV_OPT_TIMEOUT) count units of
 * MTS_TIMEOUT_SCALE_MS milliseconds (default 1000). A timeout of 0 takes only
 * a message that is already there; MTS_RECV_WAIT_FOREVER waits without
 * limit. */
#define MTS_RECV_WAIT_FOREVER 0xFFFFFFFFu

/* Opens a queue at (node, sap); sap 0 picks a free client SAP. The node is
 * also the queue's own address as mts_my_addr_get() reports it. Returns a
 * handle >= 0, or -1 with errno set. */
int mts_queue_open(uint32_t node, uint32_t sap);
int mts_queue_close(int q);

/* Answers a received request: sends buf to the request's source as a
 * response that carries the request's opcode and token. 0 or -1/errno. */
int mts_reply(int q, const mts_msg *request, const void *buf, uint32_t len);
/* The same, except that while the requester's queue is full the answer is
 * not waited with: -1 with errno EAGAIN at once, so that a service can
 * serve others and try again later. */
int mts_reply_nowait(int q, const mts_msg *request, const void *buf, uint32_t len);

/* Source address of a received message. 0 or -1/errno. */
int mts_src_get(const mts_msg *msg, mts_addr *src);

/* A file descriptor that polls readable while messages wait on the queue. */
int mts_queue_fd(int q);

/* The calling thread's last failure in this library in words: what failed
 * and why, with the path or the setting involved (a send that found nobody
 * names the socket path it tried and the runtime directory in force; a
 * refused runtime directory names the rule it breaks and the variable that
 * chose it). The text stays until the thread's next failure; "" before the
 * first. errno and mts_errno_get() keep the cause as a number. */
const char *mts_error_text(void);

/* The runtime directory of an open queue, the folder of the queues' sockets
 * (docs/transport.md), into buf of size bytes with its NUL: for a program
 * that keeps a socket of its own beside its queue's. 0, or -1 with errno
 * EBADF, EINVAL (no buffer) or ERANGE (it does not fit). */
int mts_runtime_dir_get(int q, char *buf, size_t size);

/* What a queue keeps for later receives, and what it has dropped, since it
 * opened. A queue keeps the messages that a receive waiting for another
 * reads, up to MTS_KEEP_MAX_MESSAGES messages and MTS_KEEP_MAX_BYTES payload
 * bytes; beyond them it drops the oldest. */
typedef struct mts_queue_stats {
    uint64_t kept;          /* messages kept now */
    uint64_t kept_bytes;    /* their payload bytes */
    uint64_t max_messages;  /* the limits in force */
    uint64_t max_bytes;
    uint64_t dropped;       /* kept messages dropped to stay within the limits */
    uint64_t dropped_bytes; /* their payload bytes */
    uint64_t unsolicited;   /* responses dropped: no reply to a request of this queue */
    uint64_t steps;         /* entries looked at to keep and take messages: the work done */
} mts_queue_stats;

/* 0, or -1 with errno EBADF or EINVAL. */
int mts_queue_stats_get(int q, mts_queue_stats *stats);

/* Who sent a received message: the connection it came in on, and the
 * credentials of the process at the connection's other end as the kernel
 * told them when the connection was made (SO_PEERCRED), which no message
 * can claim. A connection's number is never 0 and names no other
 * connection of the queue that received the message while that queue is
 * open. An answer (mts_reply) goes back over that connection while it
 * lasts. bootvard binds this name weakly and keys what it holds for a
 * requester by the connection and the user, where the running transport
 * has it. 0, or -1 with errno EINVAL (no descriptor of a received message,
 * or no record). */
typedef struct mts_peer {
    uint64_t connection;
    uint32_t uid;
    uint32_t gid;
    int32_t pid;
    uint32_t reserved; /* 0 */
} mts_peer;
int mts_peer_get(const mts_msg *msg, mts_peer *peer);

/* The bounds on the connections that peers make to the queues of the
 * process, one count for all its queues, from its limit of open
 * descriptors when a queue opened (docs/transport.md): at most `total`,
 * `per_user` of one user; once all but `reserve` are open, a connection is
 * taken only from a user that holds fewer than `reserve_per_user`. A
 * connection of the queue's that has brought no message for `idle_ms` is
 * closed once a new one comes. 0, or -1 with errno EBADF or EINVAL. */
typedef struct mts_connection_limits {
    uint64_t descriptors;
    uint32_t total;
    uint32_t per_user;
    uint32_t reserve;
    uint32_t reserve_per_user;
    uint64_t idle_ms;
} mts_connection_limits;
int mts_connection_limits_get(int q, mts_connection_limits *limits);

/* A connection that a queue refused or closed, or could not take, for the
 * program to tell (the transport has no log of its own). Refusals of one
 * kind and user that come one after another are counted in one record. */
#define MTS_REFUSED_USER 1       /* its user held `per_user` */
#define MTS_REFUSED_RESERVE 2    /* all but the reserve were open, and its user held `reserve_per_user` */
#define MTS_REFUSED_FULL 3       /* `total` were open */
#define MTS_REFUSED_MEMORY 4     /* no memory to count its user */
#define MTS_REFUSED_DESCRIPTORS 5 /* the process is out of descriptors: none is taken until one closes (uid unknown) */
#define MTS_CLOSED_IDLE 6        /* it brought no message for `idle_ms` */
#define MTS_UID_UNKNOWN 0xFFFFFFFFu
typedef struct mts_refusal {
    uint32_t what;  /* MTS_REFUSED_..., MTS_CLOSED_IDLE */
    uint32_t uid;   /* the peer's user, or MTS_UID_UNKNOWN */
    int32_t pid;    /* the peer's process (of the last one counted), or 0 */
    uint32_t count; /* connections in this record */
    uint32_t held;  /* connections its user held then */
    uint32_t open;  /* connections of peers open in the process then */
    int32_t error;  /* MTS_REFUSED_DESCRIPTORS: why accept() failed (EMFILE, ENFILE, ...); else 0 */
} mts_refusal;
/* Takes the oldest record not taken yet: 1 with *refusal, 0 when there is
 * none, or -1 with errno EBADF or EINVAL. Records that no one takes are
 * kept up to 64, then counted in the last one (whatever their user). */
int mts_refusal_take(int q, mts_refusal *refusal);

#ifdef __cplusplus
}
#endif

#endif /* MTS_H */
