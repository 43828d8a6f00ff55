// bootvard: the reference boot-variable service. Serves the requests of
// libbootvar at SAP 80 from a store file.
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "options.h"
#include "orlo_syslog.h"
#include "server.h"
#include "store.h"

namespace {

// A failure before serving: through the sink, and on standard error too
// when the sink writes elsewhere, so that whoever started the service sees
// it.
void fatal(const std::string &what) {
    bvd::note(bvd::kLogErr, "%s", what.c_str());
    const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
    if (file && *file) std::fprintf(stderr, "bootvard: %s\n", what.c_str());
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Writes "ready" to a descriptor and closes it.
void tell_ready(int fd) {
    if (fd < 0) return;
    static const char kReady[] = "ready\n";
    ssize_t n;
    do n = ::write(fd, kReady, sizeof kReady - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
}

// Detaches from the starter: the starter's process waits until the service
// tells it is ready, and exits 0 then, or 1 when the service stopped first.
// Returns the descriptor on which to tell it.
int detach() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        fatal(std::string("pipe: ") + std::strerror(errno));
        std::exit(1);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        fatal(std::string("fork: ") + std::strerror(errno));
        std::exit(1);
    }
    if (pid > 0) {
        ::close(p[1]);
        char c;
        ssize_t n;
        do n = ::read(p[0], &c, 1);
        while (n < 0 && errno == EINTR);
        std::_Exit(n == 1 ? 0 : 1);
    }
    ::close(p[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    if (::chdir("/") != 0) {
        // Harmless: every path was made absolute before.
    }
    return p[1];
}

}  // namespace

int main(int argc, char **argv) {
    bvd::Options opts = bvd::parse_options(argc, argv);
    if (opts.exit_code >= 0) {
        FILE *to = opts.exit_code == 0 ? stdout : stderr;
        if ((std::fputs(opts.message.c_str(), to) < 0 || std::fflush(to) != 0) && to == stdout) {
            std::fprintf(stderr, "bootvard: cannot write to standard output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        return opts.exit_code;
    }
    bvd::Config &config = opts.config;
    config.store_path = absolute(config.store_path);
    config.control_path = absolute(config.control_path);
    config.pid_file = absolute(config.pid_file);

    // The signals are taken from a signalfd in the serving loop; blocked
    // from here on, none that arrives during start-up is lost.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    bvstore::File store(config.store_path);
    if (store.load() != bvstore::File::Outcome::Loaded) {
        fatal(store.error());
        return 1;
    }

    int starter = config.foreground ? -1 : detach();
    int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        fatal(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }

    int rc;
    {
        bvd::Server server(config, store);
        if (server.open() != 0) return 1;
        if (!config.pid_file.empty()) {
            FILE *f = std::fopen(config.pid_file.c_str(), "we");
            if (f) {
                std::fprintf(f, "%ld\n", static_cast<long>(::getpid()));
                std::fclose(f);
            } else {
                bvd::note(bvd::kLogWarning, "cannot write %s: %s", config.pid_file.c_str(),
                          std::strerror(errno));
            }
        }
        bvd::note(bvd::kLogInfo, "ready, store %s", store.path().c_str());
        tell_ready(config.ready_fd);
        tell_ready(starter);
        rc = server.run(signal_fd);
    }
    if (!config.pid_file.empty()) ::unlink(config.pid_file.c_str());
    ::close(signal_fd);
    return rc;
}
