/*
 * async_client: a system service that asks the boot-variable service
 * without waiting, and takes the replies in its own receive loop.
 *
 *   async_client [-v] [NODE]
 *
 * NODE is this service's own MTS node (decimal or 0x-hex, default 0). With
 * -v the library writes its informational lines too, among them one for
 * each callback that bootvarlib_init() looks for, found or not.
 *
 * The library names its caller in its lines by SYSMGR_SERVICE_NAME, which
 * the system manager sets for the services it starts; set it by hand when
 * starting one yourself (SYSMGR_SERVICE_NAME=async_client ./async_client).
 *
 * The shape is the one every asynchronous user of libbootvar follows:
 *   1. open the service's own MTS queue and hand its handle to
 *      bootvarlib_init(), which also finds the bootvarcb_* callbacks below
 *      by name (the program must export them: link with -rdynamic, or
 *      ENABLE_EXPORTS in CMake);
 *   2. send requests in BOOTVAR_MODE_ASYNC: each call returns once its
 *      request is sent;
 *   3. receive every message that arrives on the queue and hand it to
 *      bootvar_dispatch(): 0 means it was a boot-variable reply, delivered
 *      to its callback and already dropped by the library; -1 means the
 *      message is the program's own to handle and drop.
 */
#include <arpa/inet.h> /* ntohl */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bootvar.h>
#include <mts.h>

/* How long one receive waits for the next message, in the transport's
 * unit. A receive that times out ends the loop: the service did not answer
 * everything. */
#define RECV_TIMEOUT 5u

/* The library's level for its lines (syslog severities): 3, as shipped,
 * writes its errors only; 6 its informational lines too. */
#define LOG_LEVEL_INFO 6

/* What this example asks about. */
static const char VARIABLE[] = "BOOT_IMAGE";
static const char IMAGE[] = "flash0:/images/system.bin";
static const char VARIABLE_TEXT[] = "BOOT_IMAGE=flash0:/images/system.bin";

/*
 * The callbacks. Their names and prototypes are fixed (bootvar.h). Text
 * pointers point into the received reply and are valid only during the
 * call: copy what you keep. When the service's reply did not pass the
 * library's checks, all three arguments are zero.
 */
int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri) {
    if (!name) {
        printf("get_uri:   the reply was not valid\n");
        return 0;
    }
    printf("get_uri:   %s (selector %" PRIu32 ") is at %s\n", name, selector, uri);
    return 0;
}

int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set) {
    if (!name) {
        printf("is_set:    the reply was not valid\n");
        return 0;
    }
    /* is_set arrives exactly as it travels, in network byte order. */
    printf("is_set:    %s (selector %" PRIu32 ") is %s\n", name, selector,
           ntohl(is_set) ? "set" : "not set");
    return 0;
}

int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value) {
    if (!image) {
        printf("chk_img:   the reply was not valid\n");
        return 0;
    }
    printf("chk_img:   image %s: variable %s, value %" PRIu32 "\n", image, name, value);
    return 0;
}

int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value) {
    if (!var) {
        printf("check_var: the reply was not valid\n");
        return 0;
    }
    printf("check_var: %s: variable %s, value %" PRIu32 "\n", var, name, value);
    return 0;
}

/* Sends the requests; returns how many went out, that is, how many replies
 * to expect. In the asynchronous mode no output buffer is needed. */
static int send_requests(void) {
    struct {
        const char *what;
        bootvar_result rc;
    } sent[4];
    int n = 0, ok = 0, i;

    sent[n].what = "is_set";
    sent[n++].rc = bootvar_is_set(VARIABLE, 0, NULL, BOOTVAR_MODE_ASYNC);
    sent[n].what = "get_uri";
    sent[n++].rc = bootvar_get_uri(VARIABLE, 0, NULL, 0, NULL, 0, BOOTVAR_MODE_ASYNC);
    sent[n].what = "chk_img";
    sent[n++].rc = bootvar_chk_img(IMAGE, NULL, 0, NULL, BOOTVAR_MODE_ASYNC);
    sent[n].what = "check_var";
    sent[n++].rc = bootvar_check_var(VARIABLE_TEXT, NULL, 0, NULL, BOOTVAR_MODE_ASYNC, 0);

    for (i = 0; i < n; ++i) {
        if (sent[i].rc == BOOTVAR_OK) {
            ++ok;
        } else {
            fprintf(stderr, "%s: not sent, result 0x%08" PRIX32 "\n", sent[i].what, sent[i].rc);
        }
    }
    return ok;
}

/* The receive loop: every message on the queue goes to bootvar_dispatch()
 * first. Returns the number of boot-variable replies seen. */
static int receive_replies(int q, int expected) {
    int seen = 0;
    while (seen < expected) {
        mts_msg msg;
        mts_recv_opts opts;
        int rc;

        memset(&opts, 0, sizeof opts);
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = RECV_TIMEOUT;
        opts.word[MTS_RECV_OPT_TOKEN] = 0; /* whatever arrives next */

        rc = mts_recv(q, &msg, &opts);
        if (rc < 0) {
            if (errno == EINTR) continue; /* a signal: just receive again */
            if (errno == ETIMEDOUT) {
                fprintf(stderr, "no message within the timeout\n");
            } else {
                perror("mts_recv");
            }
            break;
        }
        if (bootvar_dispatch(&msg) == 0) {
            ++seen; /* delivered and dropped by the library: never touch it again */
            continue;
        }
        /* Not a boot-variable reply: the program's own message. A real
         * service would handle it here; this one only drops it. */
        printf("other message, opcode %" PRIu32 ": dropped\n", mts_opc_get(&msg));
        mts_drop(q, &msg);
    }
    return seen;
}

int main(int argc, char **argv) {
    uint32_t node = 0;
    int q, expected, seen, arg = 1;

    if (arg < argc && strcmp(argv[arg], "-v") == 0) {
        /* Before bootvarlib_init(), whose lines on the callbacks are
         * informational. */
        syslog_fac_LOG_LIBBOOTVAR.level = LOG_LEVEL_INFO;
        ++arg;
    }
    if (arg < argc) {
        char *end;
        unsigned long v = strtoul(argv[arg], &end, 0);
        if (*argv[arg] == '\0' || *end != '\0' || v > UINT32_MAX || arg + 1 < argc) {
            fprintf(stderr, "usage: %s [-v] [NODE]\n", argv[0]);
            return 2;
        }
        node = (uint32_t)v;
    }

    q = mts_queue_open(node, 0); /* SAP 0: any free client SAP */
    if (q < 0) {
        perror("mts_queue_open");
        return 1;
    }
    if (bootvarlib_init(q) != 0) {
        fprintf(stderr, "bootvarlib_init refused queue %d\n", q);
        mts_queue_close(q);
        return 1;
    }

    expected = send_requests();
    seen = receive_replies(q, expected);
    printf("%d of %d replies received\n", seen, expected);

    mts_queue_close(q);
    return seen == expected && expected > 0 ? 0 : 1;
}
