/*
 * Runs bootvard as a child process with its files in a private temporary folder. The constructor
 * writes the store and sets environment variables that later children inherit, so a Service must
 * exist before clients are spawned. start() then forks through spawn() and blocks on a pipe until
 * the child reports readiness. stop() reaps the child, and the destructor calls it if needed
 * before deleting the folder.
 */
#include "tests/stress/service_proc.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/program.h"

namespace stress {

namespace {
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}
}  // namespace

pid_t spawn(std::vector<std::string> args, const std::string &out, const std::string &err,
            int fd3) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or -1 when fork fails; only the child goes on
    // to redirect its output and exec.
    if (pid != 0) return pid;
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (fd3 >= 0) ::dup2(fd3, 3);
    bvtest::exec_program(args);
}

int exit_code(int status) {
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

Service::Service(const std::string &store_json) {
    char tmpl[] = "/tmp/bv-stress-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    setenv("MTS_RUNTIME_DIR", (dir_ + "/rt").c_str(), 1);
    // 100 ms units: a client's wait of 60 units is 6 s, ample under load.
    setenv("MTS_TIMEOUT_SCALE_MS", "100", 1);
    const std::string store = dir_ + "/store.json";
    // The temporary stream closes at the end of this statement, so the store is flushed before
    // start() can launch a reader.
    std::ofstream(store) << store_json;
    setenv("BOOTVAR_STORE", store.c_str(), 1);
    setenv("SYSMGR_SERVICE_NAME", "stress", 1);
    unsetenv("ORLO_SYSLOG_FILE");
}

Service::~Service() {
    if (pid_ > 0) stop();
    // FTW_DEPTH visits contents before their directory, which remove() needs; FTW_PHYS keeps the
    // walk from following symbolic links.
    if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Service::start() {
    if (dir_.empty()) return "no temporary folder";
    int ready[2];
    if (::pipe(ready) != 0) return std::strerror(errno);
    pid_ = spawn({BVSTRESS_BOOTVARD, "--store", dir_ + "/store.json", "--foreground",
                  "--alt-node", "--ready-fd", "3"},
                 dir_ + "/bootvard.out", dir_ + "/bootvard.err", ready[1]);
    ::close(ready[1]);
    char word[16] = {};
    pollfd p{ready[0], POLLIN, 0};
    // With the parent's write end closed, a child that dies early causes end of file, so read
    // returns 0 and the start fails without using up the 20 s.
    const bool got = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], word, sizeof word - 1) > 0;
    ::close(ready[0]);
    if (!got || std::strcmp(word, "ready\n") != 0) return "bootvard did not get ready: " + log();
    return "";
}

int Service::stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal or wait for it again.
    pid_ = -1;
    return r < 0 ? -1 : exit_code(status);
}

}  // namespace stress
