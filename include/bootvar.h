/*
 * libbootvar: client library of the platform's boot-variable service.
 *
 * A system service opens its own MTS queue, hands the queue's handle to
 * bootvarlib_init() once, and then asks the boot-variable service through
 * the operations below. Every operation returns a bootvar_result. In mode
 * BOOTVAR_MODE_SYNC the call waits for the service's reply; in any other
 * mode it only sends, and the reply later reaches the caller's receive loop,
 * which hands it to bootvar_dispatch(), which calls the caller's bootvarcb_*
 * callback of its type.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef BOOTVAR_H
#define BOOTVAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The transport's message descriptor (see <mts.h>); only pointers to it
 * pass through this interface. */
struct mts_msg;

/* ---------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------- */
typedef uint32_t bootvar_result;

#define BOOTVAR_OK                0x00000000u
#define BOOTVAR_ERR_NOMEM         0x4045000Cu /* request cannot be allocated */
#define BOOTVAR_ERR_BAD_RESPONSE  0x40450016u /* no token, no payload, bad reply TLV */
#define BOOTVAR_ERR_INVALID_ARG   0x40450017u /* missing argument, refused mode, bad magic/selector */
#define BOOTVAR_ERR_TOO_LONG      0x40450018u /* text longer than its area or the caller's buffer */
/* A final value of 0xFFFFFFFF is returned as this base OR-ed with the low
 * 12 bits of errno. */
#define BOOTVAR_ERR_ERRNO_BASE    0x80450000u
#define BOOTVAR_ERRNO_MASK        0x00000FFFu

/* ---------------------------------------------------------------------
 * Modes
 * ------------------------------------------------------------------- */
#define BOOTVAR_MODE_SYNC  0u /* wait for the reply in the call */
#define BOOTVAR_MODE_ASYNC 1u /* send only; the reply reaches bootvar_dispatch() */

/* ---------------------------------------------------------------------
 * Wire constants
 * ------------------------------------------------------------------- */
#define MTS_OPC_BOOTVAR             2777u /* every TLV request and reply */
#define MTS_OPC_BOOTVAR_CLEAR_ALL   2779u /* clear-all request */
#define MTS_OPC_AUTOCOPY_STATUS     2754u /* autocopy status probe */

#define BOOTVAR_SAP                 80u
#define BOOTVAR_NODE_DEFAULT        0xFE000000u
#define BOOTVAR_NODE_ALT            0xFE000001u /* for own addresses whose low two bits are 2 */

#define BOOTVAR_MSG_MAGIC           0x0A1B2C3Du
#define BOOTVAR_MSG_VERSION         1u
#define BOOTVAR_MSG_HDR_LEN         16u
#define BOOTVAR_TLV_HDR_LEN         8u

#define BOOTVAR_TLV_GET_URI         1u
#define BOOTVAR_TLV_IS_SET          2u
#define BOOTVAR_TLV_CHK_IMG         3u
#define BOOTVAR_TLV_CHECK_VAR       4u
#define BOOTVAR_TLV_CHECK_IMG_URI   5u
#define BOOTVAR_TLV_QUERY           6u
#define BOOTVAR_TLV_MAX             6u

#define BOOTVAR_QUERY_MAGIC         0xAD778178u

/* Sizes of the text areas; a text holds at most one byte less. */
#define BOOTVAR_NAME_AREA           64u
#define BOOTVAR_TEXT_AREA           256u

/* ---------------------------------------------------------------------
 * Records. Every integer travels in network byte order, except the magic
 * of bootvar_query_rec.
 * ------------------------------------------------------------------- */

/* Message header: byte 0 of every message. */
typedef struct bootvar_msg_hdr {
    uint32_t magic;       /* BOOTVAR_MSG_MAGIC */
    uint16_t version;     /* BOOTVAR_MSG_VERSION */
    uint16_t hdr_len;     /* BOOTVAR_MSG_HDR_LEN */
    uint32_t payload_len; /* bytes after this header: TLV header + payload */
    uint32_t ret_code;    /* in a reply: the service's status for the request */
} bootvar_msg_hdr;

/* TLV header: byte 16 of every message; the payload follows at byte 24. */
typedef struct bootvar_tlv_hdr {
    uint16_t type;        /* BOOTVAR_TLV_* */
    uint16_t len;         /* payload bytes after this header */
    uint32_t ret_code;    /* in a reply: the service's status for this TLV */
} bootvar_tlv_hdr;

/* Type 1, BOOTVAR_TLV_GET_URI. */
typedef struct bootvar_uri_rec {
    char     name[64];
    char     uri[256];
    uint8_t  unused1[8];
    uint32_t selector;
    uint8_t  unused2[4];
} bootvar_uri_rec;

/* Type 2, BOOTVAR_TLV_IS_SET. */
typedef struct bootvar_isset_rec {
    char     name[64];
    uint32_t selector;
    uint32_t is_set;
} bootvar_isset_rec;

/* Types 3 and 4, BOOTVAR_TLV_CHK_IMG and BOOTVAR_TLV_CHECK_VAR. */
typedef struct bootvar_check_rec {
    char     name[64];
    char     subject[256];
    uint8_t  unused[8];
    uint32_t value;
    uint32_t selector;
} bootvar_check_rec;

/* Type 5, BOOTVAR_TLV_CHECK_IMG_URI. */
typedef struct bootvar_img_uri_rec {
    char     name[64];
    char     uri[256];
    uint32_t selector;
    uint32_t value;
    char     text[256];
} bootvar_img_uri_rec;

/* Type 6, BOOTVAR_TLV_QUERY. Also the caller's own record, in host order;
 * magic travels in host byte order. */
typedef struct bootvar_query_rec {
    uint32_t magic;       /* BOOTVAR_QUERY_MAGIC once prepared */
    uint32_t arg1;
    uint32_t arg2;
} bootvar_query_rec;

/* A reply handler of the callback table. */
typedef int32_t (*bootvar_rsp_handler)(const bootvar_tlv_hdr *tlv);

typedef struct lib_msg_cb_entry {
    bootvar_rsp_handler handler;  /* the library's handler of this TLV type, or null */
    const char         *sym_name; /* the caller's callback symbol, or null */
    void               *callback; /* the caller's callback once found, or null */
} lib_msg_cb_entry;

typedef struct lib_msg_cb_group {
    const char       *name;
    lib_msg_cb_entry *table;
    uint32_t          count;
} lib_msg_cb_group;

typedef struct syslog_fac_rec {
    const char *name;      /* facility name, upper-cased into every line */
    uint32_t    fac_id;
    uint8_t     def_level;
    uint8_t     level;     /* lines of severity above this are not written */
} syslog_fac_rec;

typedef struct syslog_msg_rec {
    const char     *mnemonic;
    syslog_fac_rec *fac;
    const char     *format;
    uint32_t        severity; /* syslog scale: 3 error, 6 informational */
} syslog_msg_rec;

/* Compile-time checks of the fixed layouts (C99 has no static_assert). */
#define BOOTVAR_LAYOUT_CHECK(name, cond) typedef char bootvar_layout_##name[(cond) ? 1 : -1]
BOOTVAR_LAYOUT_CHECK(msg_hdr_size, sizeof(bootvar_msg_hdr) == 16);
BOOTVAR_LAYOUT_CHECK(msg_hdr_version, offsetof(bootvar_msg_hdr, version) == 4);
BOOTVAR_LAYOUT_CHECK(msg_hdr_hdr_len, offsetof(bootvar_msg_hdr, hdr_len) == 6);
BOOTVAR_LAYOUT_CHECK(msg_hdr_payload_len, offsetof(bootvar_msg_hdr, payload_len) == 8);
BOOTVAR_LAYOUT_CHECK(msg_hdr_ret_code, offsetof(bootvar_msg_hdr, ret_code) == 12);
BOOTVAR_LAYOUT_CHECK(tlv_hdr_size, sizeof(bootvar_tlv_hdr) == 8);
BOOTVAR_LAYOUT_CHECK(tlv_hdr_len, offsetof(bootvar_tlv_hdr, len) == 2);
BOOTVAR_LAYOUT_CHECK(tlv_hdr_ret_code, offsetof(bootvar_tlv_hdr, ret_code) == 4);
BOOTVAR_LAYOUT_CHECK(uri_rec_size, sizeof(bootvar_uri_rec) == 336);
BOOTVAR_LAYOUT_CHECK(uri_rec_uri, offsetof(bootvar_uri_rec, uri) == 64);
BOOTVAR_LAYOUT_CHECK(uri_rec_unused1, offsetof(bootvar_uri_rec, unused1) == 320);
BOOTVAR_LAYOUT_CHECK(uri_rec_selector, offsetof(bootvar_uri_rec, selector) == 328);
BOOTVAR_LAYOUT_CHECK(uri_rec_unused2, offsetof(bootvar_uri_rec, unused2) == 332);
BOOTVAR_LAYOUT_CHECK(isset_rec_size, sizeof(bootvar_isset_rec) == 72);
BOOTVAR_LAYOUT_CHECK(isset_rec_selector, offsetof(bootvar_isset_rec, selector) == 64);
BOOTVAR_LAYOUT_CHECK(isset_rec_is_set, offsetof(bootvar_isset_rec, is_set) == 68);
BOOTVAR_LAYOUT_CHECK(check_rec_size, sizeof(bootvar_check_rec) == 336);
BOOTVAR_LAYOUT_CHECK(check_rec_subject, offsetof(bootvar_check_rec, subject) == 64);
BOOTVAR_LAYOUT_CHECK(check_rec_unused, offsetof(bootvar_check_rec, unused) == 320);
BOOTVAR_LAYOUT_CHECK(check_rec_value, offsetof(bootvar_check_rec, value) == 328);
BOOTVAR_LAYOUT_CHECK(check_rec_selector, offsetof(bootvar_check_rec, selector) == 332);
BOOTVAR_LAYOUT_CHECK(img_uri_rec_size, sizeof(bootvar_img_uri_rec) == 584);
BOOTVAR_LAYOUT_CHECK(img_uri_rec_uri, offsetof(bootvar_img_uri_rec, uri) == 64);
BOOTVAR_LAYOUT_CHECK(img_uri_rec_selector, offsetof(bootvar_img_uri_rec, selector) == 320);
BOOTVAR_LAYOUT_CHECK(img_uri_rec_value, offsetof(bootvar_img_uri_rec, value) == 324);
BOOTVAR_LAYOUT_CHECK(img_uri_rec_text, offsetof(bootvar_img_uri_rec, text) == 328);
BOOTVAR_LAYOUT_CHECK(query_rec_size, sizeof(bootvar_query_rec) == 12);
BOOTVAR_LAYOUT_CHECK(query_rec_arg1, offsetof(bootvar_query_rec, arg1) == 4);
BOOTVAR_LAYOUT_CHECK(query_rec_arg2, offsetof(bootvar_query_rec, arg2) == 8);
BOOTVAR_LAYOUT_CHECK(cb_entry_size, sizeof(lib_msg_cb_entry) == 3 * sizeof(void *));
BOOTVAR_LAYOUT_CHECK(cb_entry_sym_name, offsetof(lib_msg_cb_entry, sym_name) == sizeof(void *));
BOOTVAR_LAYOUT_CHECK(cb_entry_callback, offsetof(lib_msg_cb_entry, callback) == 2 * sizeof(void *));
BOOTVAR_LAYOUT_CHECK(cb_group_table, offsetof(lib_msg_cb_group, table) == sizeof(void *));
BOOTVAR_LAYOUT_CHECK(cb_group_count, offsetof(lib_msg_cb_group, count) == 2 * sizeof(void *));
BOOTVAR_LAYOUT_CHECK(fac_rec_fac_id, offsetof(syslog_fac_rec, fac_id) == sizeof(void *));
BOOTVAR_LAYOUT_CHECK(fac_rec_def_level, offsetof(syslog_fac_rec, def_level) == sizeof(void *) + 4);
BOOTVAR_LAYOUT_CHECK(fac_rec_level, offsetof(syslog_fac_rec, level) == sizeof(void *) + 5);
BOOTVAR_LAYOUT_CHECK(msg_rec_fac, offsetof(syslog_msg_rec, fac) == sizeof(void *));
BOOTVAR_LAYOUT_CHECK(msg_rec_format, offsetof(syslog_msg_rec, format) == 2 * sizeof(void *));
BOOTVAR_LAYOUT_CHECK(msg_rec_severity, offsetof(syslog_msg_rec, severity) == 3 * sizeof(void *));

/* ---------------------------------------------------------------------
 * Callbacks that the calling program defines, under exactly these names
 * and exported to its dynamic symbol table, to receive asynchronous
 * replies. Text pointers are valid only during the call. After a reply
 * whose TLV fails validation, all three arguments are zero.
 * ------------------------------------------------------------------- */
typedef int32_t (*bootvarcb_get_uri_fn)(const char *name, uint32_t selector, const char *uri);
/* is_set is passed as received, in network byte order. */
typedef int32_t (*bootvarcb_is_set_fn)(const char *name, uint32_t selector, uint32_t is_set);
typedef int32_t (*bootvarcb_chk_img_fn)(const char *image, const char *name, uint32_t value);
typedef int32_t (*bootvarcb_check_var_fn)(const char *var, const char *name, uint32_t value);

int32_t bootvarcb_get_uri(const char *name, uint32_t selector, const char *uri);
int32_t bootvarcb_is_set(const char *name, uint32_t selector, uint32_t is_set);
int32_t bootvarcb_chk_img(const char *image, const char *name, uint32_t value);
int32_t bootvarcb_check_var(const char *var, const char *name, uint32_t value);

/* ---------------------------------------------------------------------
 * Initialisation and identity
 * ------------------------------------------------------------------- */
/* Stores the queue handle and SYSMGR_SERVICE_NAME and resolves the four
 * callbacks. 0, or -1 for a negative handle (then nothing changes). */
int bootvarlib_init(int q);
const char *bootvar_caller_service_name(void);
int bootvar_caller_mts_q_handle(void);

/* ---------------------------------------------------------------------
 * Message helpers
 * ------------------------------------------------------------------- */
bootvar_msg_hdr *bootvar_msg_malloc(uint32_t len);
void bootvar_msg_free(bootvar_msg_hdr *msg);
bootvar_tlv_hdr *bootvar_msg_payload(bootvar_msg_hdr *msg);      /* header in host order */
bootvar_tlv_hdr *bootvar_msg_payload_ntoh(bootvar_msg_hdr *msg); /* header in network order */
uint32_t bootvar_msg_len(const bootvar_msg_hdr *msg);            /* header in host order */
uint8_t *bootvar_tlv_payload(bootvar_tlv_hdr *tlv);
/* Validates a received TLV (network byte order) against a type and a
 * minimum payload length; *payload receives the TLV's payload address in
 * every case (null when there is none). */
bootvar_result bootvar_get_tlv_payload(const bootvar_tlv_hdr *tlv, uint16_t type,
                                       uint8_t **payload, uint32_t minlen);

/* ---------------------------------------------------------------------
 * Request operations
 * ------------------------------------------------------------------- */
bootvar_result bootvar_get_rsp_blocking(struct mts_msg *sent, struct mts_msg *rcvd,
                                        bootvar_msg_hdr **rsp);

bootvar_result bootvar_get_uri(const char *name, uint32_t selector,
                               char *uri_buf, uint32_t uri_len,
                               char *swid_buf, uint32_t swid_len, uint32_t mode);
bootvar_result bootvar_is_set(const char *name, uint32_t selector, uint32_t *is_set,
                              uint32_t mode);
bootvar_result bootvar_chk_img(const char *image, char *name_buf, uint32_t name_len,
                               uint32_t *value, uint32_t mode);
bootvar_result bootvar_check_var(const char *var, char *name_buf, uint32_t name_len,
                                 uint32_t *value, uint32_t mode, uint32_t selector);
bootvar_result bootvar_check_img_uri(const char *name, const char *uri, uint32_t selector,
                                     uint32_t *value, char *text_buf, uint32_t text_len,
                                     uint32_t mode);
bootvar_result bootvar_query_init(bootvar_query_rec *rec);
bootvar_result bootvar_query(bootvar_query_rec *rec, uint32_t mode);

/* ---------------------------------------------------------------------
 * Asynchronous replies: 0 when the message was a boot-variable reply (the
 * library has dropped it), -1 when it stays with the caller.
 * ------------------------------------------------------------------- */
int32_t bootvar_dispatch(struct mts_msg *msg);

/* ---------------------------------------------------------------------
 * Auxiliary requests
 * ------------------------------------------------------------------- */
bootvar_result bootvar_clear_all_vars(int q);
uint32_t bootvar_is_autocopy_in_progress(uint32_t arg);

/* ---------------------------------------------------------------------
 * Exported data
 * ------------------------------------------------------------------- */
extern lib_msg_cb_group lib_msg_cb;
extern syslog_fac_rec syslog_fac_LOG_LIBBOOTVAR;
extern const syslog_msg_rec syslog_msg_LIB_MSG_TLV_ERR;
extern const syslog_msg_rec syslog_msg_LIB_RX_MSG_ERR;
extern const syslog_msg_rec syslog_msg_LIB_SYMBOL_LOAD;
extern const syslog_msg_rec syslog_msg_LIB_INIT_CALLBACK;
extern const syslog_msg_rec syslog_msg_LIB_SEND_MSG_ERR;
extern const syslog_msg_rec syslog_msg_LIB_MTS_MSG_ERR;

#ifdef __cplusplus
}
#endif

#endif /* BOOTVAR_H */
