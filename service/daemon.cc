// Daemon conventions: detaching, standard streams, pid file, readiness.
#include "service/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orlo_syslog.h>
#include "common/writer/stream.h"

namespace bvd {

namespace {

std::string failed(const std::string &doing, int err) { return doing + ": " + std::strerror(err); }

void to_null(int target, int flags) {
    int null = ::open("/dev/null", flags | O_CLOEXEC);
    if (null < 0) return;
    if (null != target) {
        ::dup2(null, target);
        ::close(null);
    }
}

int write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A stop asked of the starter is passed on to the service until the
// service has gone, this often.
constexpr int kPassStopMs = 100;

// The starter: it returns once the service is ready (0), or has stopped
// before it was (1). A stop asked of the starter meanwhile (SIGTERM, SIGINT:
// blocked since start-up) goes to the service, whose process group the
// first child leads, and the starter ends by that signal once the service
// has stopped or become ready (and then stops at once).
int start_and_wait(int ready, pid_t leader) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    int stop = 0;
    for (;;) {
        struct pollfd p[2] = {{ready, POLLIN, 0}, {signals, POLLIN, 0}};
        const int n = ::poll(p, signals >= 0 ? 2 : 1, stop ? kPassStopMs : -1);
        if (n < 0 && errno != EINTR) return 1;
        // A stop is taken before the readiness that came with it: a stop
        // asked before the starter returns is always passed on.
        if (n > 0 && signals >= 0 && p[1].revents) {
            struct signalfd_siginfo si;
            if (::read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                stop = static_cast<int>(si.ssi_signo);
        }
        // Before the first child has made its session, the group is not
        // there yet: the child itself takes it.
        if (stop && ::kill(-leader, stop) != 0) ::kill(leader, stop);
        if (n > 0 && p[0].revents) {
            char c;
            ssize_t got;
            do got = ::read(ready, &c, 1);
            while (got < 0 && errno == EINTR);
            if (!stop) return got == 1 ? 0 : 1;
            // Stopped as asked: a service that has come this far had the
            // stop just now, in its group, and stops at once; the starter
            // ends by the signal, as it would have.
            ::signal(stop, SIG_DFL);
            ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
            ::raise(stop);
            return 1;
        }
    }
}

}  // namespace

void ensure_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) to_null(fd, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

void raise_descriptor_limit() {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    // Nothing lost when it is refused: the service runs with fewer clients.
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

bool usable_ready_fd(int fd, std::string &why) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        why = "--ready-fd " + std::to_string(fd) + ": " + std::strerror(errno);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        why = "--ready-fd " + std::to_string(fd) + ": the descriptor is open for reading only";
        return false;
    }
    return true;
}

int detach(const std::string &fallback_log, std::string &log_to, std::string &why) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        why = failed("pipe", errno);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        why = failed("fork", errno);
        return -1;
    }
    if (pid > 0) {
        ::close(p[1]);
        std::_Exit(start_and_wait(p[0], pid));
    }
    ::close(p[0]);
    ::setsid();
    pid = ::fork();
    if (pid < 0) {
        why = failed("fork", errno);
        return -1;
    }
    if (pid > 0) std::_Exit(0);  // the session leader goes; the service stays
    if (::chdir("/") != 0) {
        // Harmless: every path was made absolute before.
    }
    to_null(STDIN_FILENO, O_RDONLY);
    to_null(STDOUT_FILENO, O_WRONLY);
    log_to = detached_log(fallback_log);
    return p[1];
}

// Standard error leads nowhere soon once detached: lines that have no file
// go to syslog(3) where there is a system log to take them, else to
// `fallback_log`. An explicit setting is kept.
std::string detached_log(const std::string &fallback_log) {
    const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
    if (file && *file) return file;
    ::setenv(ORLO_SYSLOG_FORWARD_ENV, "1", 0);
    const std::string system_log = "/dev/log";  // where syslog(3) sends its lines
    struct stat st;
    const bool there = ::stat(system_log.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    const bool forwarded = std::strcmp(std::getenv(ORLO_SYSLOG_FORWARD_ENV), "1") == 0;
    if (there && forwarded) return "syslog(3) (" + system_log + ")";
    ::setenv(ORLO_SYSLOG_FILE_ENV, fallback_log.c_str(), 1);
    return fallback_log + (there ? std::string(", as " ORLO_SYSLOG_FORWARD_ENV " is not 1")
                                 : ", as there is no system log (" + system_log + ")");
}

void quiet_standard_error() { to_null(STDERR_FILENO, O_WRONLY); }

// Never waited with: a reader that has let its pipe fill up does not hold
// the service's start up.
bool tell_ready(int fd) {
    if (fd < 0) return true;
    const int err = bvwrite::write_line_nowait(fd, "ready\n", 6);
    ::close(fd);
    return err == 0;
}

int write_pid_file(const std::string &path, pid_t pid, std::string &why) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp creates a new file (O_EXCL), which never follows a link.
    int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        why = failed("cannot write the pid file " + path, err);
        return err;
    }
    int err = 0;
    if (::fchmod(fd, 0644) != 0) err = errno;
    if (!err) err = write_all(fd, std::to_string(static_cast<long>(pid)) + "\n");
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(name.data());
        why = failed("cannot write the pid file " + path, err);
    }
    return err;
}

void remove_pid_file(const std::string &path, pid_t pid) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    char text[32] = {};
    bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, text, sizeof text - 1) > 0 &&
                std::string(text) == std::to_string(static_cast<long>(pid)) + "\n";
    ::close(fd);
    if (ours) ::unlink(path.c_str());
}

}  // namespace bvd
