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

/* ---- host stand-in additions ---------------------------------------- */

/*
 * The host sink renders each line and writes it, with a newline, in one
 * write: to standard error, or appended to the file named by the environment
 * variable ORLO_SYSLOG_FILE. With ORLO_SYSLOG_FORWARD=1 it also hands the
 * line to syslog(3) at the line's severity. Both variables are read at every
 * call. The result is the length of the rendered line without its newline,
 * or -1 (null format, or the line could not be written) with errno set.
 */
#define ORLO_SYSLOG_FILE_ENV    "ORLO_SYSLOG_FILE"
#define ORLO_SYSLOG_FORWARD_ENV "ORLO_SYSLOG_FORWARD"

#ifdef __cplusplus
}
#endif

#endif /* ORLO_SYSLOG_H */
