/* A program of the target, run through a libbootvar built against stub
 * platform libraries whose functions all fail with ENOSYS: its calls reach
 * them, and their failures come back as the library's results. */
#include <errno.h>
#include <stdio.h>

#include <bootvar.h>

int main(void) {
    int bad = 0;
    syslog_fac_LOG_LIBBOOTVAR.level = 6; /* initialisation then writes its lines to the sink */
    if (bootvarlib_init(3) != 0) bad |= 1;
    uint32_t set = 7;
    const bootvar_result rc = bootvar_is_set("BOOT", 0, &set, BOOTVAR_MODE_SYNC);
    if (rc != (BOOTVAR_ERR_ERRNO_BASE | ENOSYS) || set != 7) bad |= 2;
    const uint32_t autocopy = bootvar_is_autocopy_in_progress(0);
    if (autocopy != 0) bad |= 4;
    printf("is_set 0x%08x, autocopy %u\n", (unsigned)rc, (unsigned)autocopy);
    if (bad) fprintf(stderr, "through_stubs: check mask 0x%x failed\n", bad);
    return bad;
}
