/*
 * The platform's logging sink: printf-style lines with a leading severity
 * (syslog scale, 0 emergency to 7 debug).
 */
#ifndef ORLO_SYSLOG_H
#define ORLO_SYSLOG_H

#ifdef __cplusplus
extern "C" {
#endif

int orlo_syslog(int severity, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* ORLO_SYSLOG_H */
