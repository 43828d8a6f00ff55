// What makes bootvard a well-behaved daemon: detaching from its starter,
// quiet standard streams, the pid file and the readiness descriptor.
#pragma once

#include <sys/types.h>

#include <string>

namespace bvd {

// Standard input, output and error are open from here on (on /dev/null
// where they were closed), so that no descriptor opened later takes their
// place and gets written to by mistake.
void ensure_standard_streams();

// Raises the soft limit of open descriptors to the hard one, as far as the
// system lets it: every client holds a connection to the service.
void raise_descriptor_limit();

// Whether `fd` is open for writing; else false and why, in words.
bool usable_ready_fd(int fd, std::string &why);

// Detaches from the starter: forks twice with a new session in between,
// so that the service is no session leader and takes no terminal, moves to
// /, and points standard input and output at /dev/null. The starter's
// process waits until the service tells it is ready and exits 0 then, or 1
// when the service stopped first. Its lines go where detached_log() says,
// in `log_to`. Returns the descriptor on which to tell it, or -1 with `why`
// when detaching failed.
int detach(const std::string &fallback_log, std::string &log_to, std::string &why);

// Where a detached service's lines go, in words, and makes the sink write
// them there: ORLO_SYSLOG_FILE when it is set; else syslog(3) where there is
// a system log (/dev/log) and ORLO_SYSLOG_FORWARD is 1 (bootvard sets it
// unless it is set already); else the file `fallback_log`, which becomes
// ORLO_SYSLOG_FILE.
std::string detached_log(const std::string &fallback_log);

// Once serving: standard error to /dev/null too, so that nothing of the
// starter's stays open in the service. Lines then go to the sink's file,
// or to syslog(3) when there is none.
void quiet_standard_error();

// Writes "ready" and a newline to `fd` and closes it; false when the write
// failed (the descriptor is closed all the same).
bool tell_ready(int fd);

// Writes the pid file without ever writing through a symbolic link: the
// text goes to a new temporary file beside it, which is renamed over it
// (replacing whatever was there, a planted link included). 0 or an errno
// value and why.
int write_pid_file(const std::string &path, pid_t pid, std::string &why);
// Removes the pid file if it is a regular file that holds `pid`.
void remove_pid_file(const std::string &path, pid_t pid);

}  // namespace bvd
