// Load and soak of the reference service: bootvard in its own process and
// many client processes of several threads each (soak_client), for a
// bounded time. Every request must be answered with its own reply and no
// client may see a failure; bootvard must log no malformed request, stop
// cleanly, and its resident memory must stay flat: sampled once the load
// has warmed up and again when it ends.
//
// BOOTVAR_SOAK_SECONDS (default 3), BOOTVAR_SOAK_PROCS (16) and
// BOOTVAR_SOAK_THREADS (4) size the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kStore[] = R"({
  "autocopy": true,
  "variables": {
    "BOOT": { "swid": "bootimg-17.3.1",
              "uris": { "0": "bootflash:/bootimg-17.3.1.bin",
                        "3": "tftp://192.0.2.10/images/bootimg-17.3.1.bin" } },
    "RECOVERY": { "swid": "recovery-1.4", "uris": {} }
  }
}
)";

long env_or(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resident memory of a process in KiB, from /proc; -1 when unreadable.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Starts a program with its output in files; the ready pipe, when given,
// becomes descriptor 3 of the child.
pid_t spawn(std::vector<std::string> args, const std::string &out, const std::string &err,
            int ready_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (ready_fd >= 0) ::dup2(ready_fd, 3);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

TEST(Soak, EveryRequestAnsweredWithItsOwnReplyAndTheServiceMemoryStaysFlat) {
    const long seconds = env_or("BOOTVAR_SOAK_SECONDS", 3);
    const long procs = env_or("BOOTVAR_SOAK_PROCS", 16);
    const long threads = env_or("BOOTVAR_SOAK_THREADS", 4);

    char tmpl[] = "/tmp/bv-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("MTS_RUNTIME_DIR", (dir + "/rt").c_str(), 1);
    // 100 ms units: the clients' wait of 60 units is 6 s, ample under load.
    setenv("MTS_TIMEOUT_SCALE_MS", "100", 1);
    const std::string store = dir + "/store.json";
    std::ofstream(store) << kStore;
    setenv("BOOTVAR_STORE", store.c_str(), 1);
    setenv("SYSMGR_SERVICE_NAME", "soak", 1);
    unsetenv("ORLO_SYSLOG_FILE");

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t svc = spawn({BVSTRESS_BOOTVARD, "--store", store, "--foreground", "--alt-node",
                             "--ready-fd", "3"},
                            dir + "/bootvard.out", dir + "/bootvard.err", ready[1]);
    ::close(ready[1]);
    char word[16] = {};
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "bootvard did not get ready";
    ASSERT_GT(::read(ready[0], word, sizeof word - 1), 0);
    ::close(ready[0]);
    ASSERT_STREQ(word, "ready\n") << read_text(dir + "/bootvard.err");

    std::vector<pid_t> clients;
    for (long i = 0; i < procs; ++i) {
        // Half the clients have own addresses whose low bits are 2, so they
        // are served through the other node.
        const std::string node = i % 2 ? "2" : "1";
        clients.push_back(spawn({BVSTRESS_CLIENT, std::to_string(seconds), std::to_string(threads),
                                 node, std::to_string(i)},
                                dir + "/client" + std::to_string(i) + ".out",
                                dir + "/client" + std::to_string(i) + ".err"));
    }
    // Warm-up: a quarter of the run, then the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 250));
    const long rss_start = rss_kib(svc);

    unsigned long requests = 0;
    for (long i = 0; i < procs; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(clients[static_cast<size_t>(i)], &status, 0), clients[static_cast<size_t>(i)]);
        const std::string out = read_text(dir + "/client" + std::to_string(i) + ".out");
        EXPECT_EQ(exit_code(status), 0) << "client " << i << ": " << out
                                        << read_text(dir + "/client" + std::to_string(i) + ".err");
        unsigned long n = 0, wrong = 1, failed = 1;
        EXPECT_EQ(std::sscanf(out.c_str(), "requests=%lu wrong=%lu failed=%lu", &n, &wrong, &failed), 3)
            << out;
        EXPECT_GE(n, static_cast<unsigned long>(7 * threads)) << "client " << i;
        EXPECT_EQ(wrong, 0u) << "client " << i;
        EXPECT_EQ(failed, 0u) << "client " << i;
        requests += n;
    }
    const long rss_end = rss_kib(svc);

    ::kill(svc, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(svc, &status, 0), svc);
    EXPECT_EQ(exit_code(status), 0) << "bootvard did not stop cleanly";
    const std::string log = read_text(dir + "/bootvard.err");
    EXPECT_EQ(log.find("malformed"), std::string::npos) << log;

    std::printf("soak: %ld processes x %ld threads, %ld s: %lu requests (%.0f/s); "
                "bootvard VmRSS %ld KiB after warm-up, %ld KiB at the end\n",
                procs, threads, seconds, requests, static_cast<double>(requests) / seconds,
                rss_start, rss_end);
    ::testing::Test::RecordProperty("requests", std::to_string(requests));
    ::testing::Test::RecordProperty("rss_start_kib", std::to_string(rss_start));
    ::testing::Test::RecordProperty("rss_end_kib", std::to_string(rss_end));
    ASSERT_GT(rss_start, 0);
#ifndef BVSTRESS_SANITIZED
    // Flat: what the service holds once warmed up does not grow with the
    // number of requests it serves. The slack covers allocator caches.
    EXPECT_LE(rss_end, rss_start + 1024 + rss_start / 10) << "bootvard's memory grew";
#endif
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace
