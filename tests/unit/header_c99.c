/* Compiled as strict C99: the public header must be usable from C, and
 * its records must have the layout that travels on the wire. */
#include <bootvar.h>

#include <stddef.h>
#include <stdio.h>

int main(void) {
    int bad = 0;
    bootvar_msg_hdr *msg = bootvar_msg_malloc(BOOTVAR_TLV_HDR_LEN + sizeof(bootvar_isset_rec));
    if (!msg || bootvar_msg_len(msg) != 96 || !bootvar_msg_payload(msg)) bad |= 1;
    bootvar_msg_free(msg);
    if (sizeof(bootvar_uri_rec) != 336 || sizeof(bootvar_isset_rec) != 72 ||
        sizeof(bootvar_check_rec) != 336 || sizeof(bootvar_img_uri_rec) != 584 ||
        sizeof(bootvar_query_rec) != 12)
        bad |= 2;
    if (offsetof(bootvar_img_uri_rec, text) != 328 || offsetof(bootvar_check_rec, value) != 328)
        bad |= 4;
    if (lib_msg_cb.count != 7 || syslog_fac_LOG_LIBBOOTVAR.level != 3) bad |= 8;
    if (bad) fprintf(stderr, "header_c99: check mask 0x%x failed\n", bad);
    return bad;
}
