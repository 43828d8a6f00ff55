/* The smallest client: initialise the library on a queue handle and show
 * what it knows about its caller. */
#include <stdio.h>

#include <bootvar.h>

int main(void) {
    const int queue = 3; /* a service would pass the handle of its own MTS queue */
    if (bootvarlib_init(queue) != 0) {
        fprintf(stderr, "bootvarlib_init refused queue %d\n", queue);
        return 1;
    }
    const char *name = bootvar_caller_service_name();
    printf("libbootvar initialised\n");
    printf("  queue handle : %d\n", bootvar_caller_mts_q_handle());
    printf("  service name : %s\n", name ? name : "(SYSMGR_SERVICE_NAME not set)");
    printf("  log facility : %s, level %u\n", syslog_fac_LOG_LIBBOOTVAR.name,
           (unsigned)syslog_fac_LOG_LIBBOOTVAR.level);
    return 0;
}
