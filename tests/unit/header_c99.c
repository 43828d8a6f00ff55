/* Compiled as strict C99: the public header must be usable from C, its
 * records must have the layout that travels on the wire, and a caller
 * passes the address of a byte pointer to bootvar_get_tlv_payload. */
#include <bootvar.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* A received TLV of type 2 with 72 payload bytes, in network order. */
static int payload_of_received_tlv(void) {
    static const uint8_t tlv_bytes[8 + 72] = {0x00, 0x02, 0x00, 0x48};
    bootvar_tlv_hdr tlv[1 + 72 / sizeof(bootvar_tlv_hdr)];
    uint8_t *payload = NULL;
    memcpy(tlv, tlv_bytes, sizeof tlv_bytes);
    return bootvar_get_tlv_payload(tlv, BOOTVAR_TLV_IS_SET, &payload, 72) == BOOTVAR_OK &&
           payload == (uint8_t *)tlv + 8;
}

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
    if (!payload_of_received_tlv()) bad |= 16;
    if (bad) fprintf(stderr, "header_c99: check mask 0x%x failed\n", bad);
    return bad;
}
