/*
 * Boot-variable info library: the software identifier of a boot variable.
 * bvinfo_fetch_by_name() selects a variable; bvinfo_swid_get() returns the
 * identifier of the variable last fetched on this thread, leaving *status at
 * 0, or stores a non-zero status and returns null.
 */
#ifndef BVINFO_H
#define BVINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int bvinfo_fetch_by_name(const char *name, uint32_t flags);
const char *bvinfo_swid_get(uint32_t *status);

/* ---- host stand-in additions ---------------------------------------- */

/*
 * The host library answers from, in this order:
 *   1. a table that a caller sets (bvinfo_table_set);
 *   2. the running boot-variable service, bootvard, which answers from the
 *      store as it serves it, also while the file on disk is broken: from
 *      the identifiers that it publishes beside its queue's socket in the
 *      transport's runtime directory (fe000000.80.swids, replaced before it
 *      answers from a store that changed), or, where it published none or
 *      the file is refused, asked with the host-only request below (node
 *      0xFE000000, SAP 80) over a queue that the library keeps;
 *   3. when no service answers, the store file named by the environment
 *      variable BOOTVAR_STORE (default /var/lib/bootvard/store.json), re-read
 *      whenever the file changes.
 * bvinfo_fetch_by_name() returns 0 when it found the variable, else -1 with
 * errno set; flags is not interpreted. The text that bvinfo_swid_get()
 * returns belongs to the calling thread and stays valid until that thread's
 * next fetch.
 *
 * Statuses that bvinfo_swid_get() stores:
 */
#define BVINFO_ERR_NOT_FETCHED 0x40470001u /* no fetch yet on this thread */
#define BVINFO_ERR_UNKNOWN     0x40470002u /* the variable fetched is not known */
#define BVINFO_ERR_STORE       0x40470003u /* not in the table, no service answered, and the store file cannot be read or parsed */
#define BVINFO_ERR_INVALID     0x40470004u /* the fetch was given a null name, or one the service refused */

/* Why the calling thread's last fetch failed, in words: what the library
 * tried and what to set; an empty text after a fetch that succeeded. Valid
 * until the thread's next fetch. */
const char *bvinfo_error_text(void);

/*
 * The software-identifier request, host only, on the transport: opcode
 * BVINFO_OPC_SWID to the service at node 0xFE000000, SAP 80. The request
 * carries the variable name's bytes (1 to 63, no NUL); the answer carries a
 * 32-bit status in network byte order (0, BVINFO_ERR_UNKNOWN, or
 * BVINFO_ERR_INVALID for a malformed name), then on success the software
 * identifier's bytes (0 to 255, no NUL).
 */
#define BVINFO_OPC_SWID 2791u

/* Adds or replaces the table entry of `name` (1 to 63 characters); a null
 * swid removes it. 0, or -1 with errno EINVAL for a null, empty or longer
 * name. */
int bvinfo_table_set(const char *name, const char *swid);
/* Removes every table entry. */
void bvinfo_table_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* BVINFO_H */
