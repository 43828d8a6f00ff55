/* A service's smallest use of an installed libbootvar: open its own MTS
 * queue, hand it to the library, and ask once, synchronously, whether a
 * boot variable is set. */
#include <stdio.h>
#include <stdlib.h>

#include <bootvar.h>
#include <mts.h>

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "BOOT";
    int q = mts_queue_open(0, 0); /* node 0, a free client SAP */
    if (q < 0) {
        perror("mts_queue_open");
        return 4;
    }
    if (bootvarlib_init(q) != 0) {
        fprintf(stderr, "bootvarlib_init refused queue %d\n", q);
        mts_queue_close(q);
        return 4;
    }
    uint32_t set = 0;
    bootvar_result rc = bootvar_is_set(name, 0, &set, BOOTVAR_MODE_SYNC);
    if (rc == BOOTVAR_OK)
        printf("%s is_set=%u result=0x%08X\n", name, (unsigned)set, (unsigned)rc);
    else
        fprintf(stderr, "%s: bootvar_is_set failed: 0x%08X\n", name, (unsigned)rc);
    mts_queue_close(q);
    return rc == BOOTVAR_OK ? EXIT_SUCCESS : 3;
}
