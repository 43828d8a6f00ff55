/*
 * boot_report: a small system service that says, when it starts, what its
 * boot variable names: the image's URI and its software identifier.
 *
 *   boot_report [VARIABLE [SELECTOR]]
 *
 * VARIABLE is BOOT unless given, SELECTOR 0. It prints one line and exits:
 *
 *   BOOT: flash0:/bootimg-4.2.1.bin (bootimg-4.2.1)     exit status 0
 *   BOOT: not set                                       exit status 1
 *   boot_report: get-uri BOOT: status 0x40460003         exit status 2
 *
 * It asks synchronously: whether the variable is set, then its URI. The
 * page docs/testing.md tests it through the pytest fixture of the Python
 * package (examples/test_boot_report.py).
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bootvar.h>
#include <mts.h>

static int failed(const char *what, const char *variable, bootvar_result rc) {
    fprintf(stderr, "boot_report: %s %s: status 0x%08" PRIX32 "\n", what, variable, rc);
    return 2;
}

int main(int argc, char **argv) {
    const char *variable = argc > 1 ? argv[1] : "BOOT";
    const uint32_t selector = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 0;

    /* The service's own queue, handed to the library once. */
    const int q = mts_queue_open(0, 0);
    if (q < 0) {
        fprintf(stderr, "boot_report: cannot open a queue: %s\n", mts_error_text());
        return 2;
    }
    bootvarlib_init(q);

    uint32_t set = 0;
    bootvar_result rc = bootvar_is_set(variable, selector, &set, BOOTVAR_MODE_SYNC);
    if (rc != BOOTVAR_OK) {
        mts_queue_close(q);
        return failed("is-set", variable, rc);
    }
    if (!set) {
        printf("%s: not set\n", variable);
        mts_queue_close(q);
        return 1;
    }

    char uri[BOOTVAR_TEXT_AREA];
    char swid[BOOTVAR_TEXT_AREA + 1]; /* copied bounded, without a NUL when it fills it */
    memset(swid, 0, sizeof swid);
    rc = bootvar_get_uri(variable, selector, uri, sizeof uri, swid, sizeof swid - 1,
                         BOOTVAR_MODE_SYNC);
    mts_queue_close(q);
    if (rc != BOOTVAR_OK) return failed("get-uri", variable, rc);
    printf("%s: %s (%s)\n", variable, uri, swid);
    return 0;
}
