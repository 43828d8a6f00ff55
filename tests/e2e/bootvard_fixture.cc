/*
 * Runs the bootvard binary as a child process and exchanges raw messages with it. SetUp() sets the
 * environment before start() forks, so the child inherits the test's paths. pid_ links the process
 * calls: start() sets it, wait_exit() resets it once the child is reaped, and TearDown() kills
 * what is still recorded there.
 */
#include "tests/e2e/bootvard_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/program.h"

namespace e2e {

namespace {

constexpr int kReadyFd = 3;
constexpr auto kPatience = std::chrono::seconds(20);

// SetUp() saves these and TearDown() puts them back; a variable that SetUp() sets but this list
// lacks would leak into later tests.
const char *const kEnv[] = {"MTS_RUNTIME_DIR", "XDG_RUNTIME_DIR", "MTS_TIMEOUT_SCALE_MS",
                            "ORLO_SYSLOG_FILE", "BOOTVAR_STORE", "SYSMGR_SERVICE_NAME"};

// Returning 0 keeps nftw walking, even after an entry that could not be removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

}  // namespace

void Bootvard::SetUp() {
    for (const char *name : kEnv) {
        const char *v = std::getenv(name);
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/bootvard-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    tmp_ = tmpl;
    rt_ = tmp_ + "/rt";
    store_ = tmp_ + "/store.json";
    log_ = tmp_ + "/log";
    ::setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", std::to_string(kScaleMs).c_str(), 1);
    ::setenv("ORLO_SYSLOG_FILE", log_.c_str(), 1);
    ::setenv("BOOTVAR_STORE", store_.c_str(), 1);
    client_ = mts_queue_open(kClientNode, 0);
    ASSERT_GE(client_, 0) << std::strerror(errno);
}

void Bootvard::TearDown() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (client_ >= 0) mts_queue_close(client_);
    for (auto &[name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // FTW_DEPTH visits a directory after its contents, when remove() can delete it; FTW_PHYS keeps
    // the walk from following symbolic links.
    if (!tmp_.empty()) ::nftw(tmp_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void Bootvard::write_store(const std::string &text) { write_file(store_, text); }

std::string Bootvard::log() const { return read_file(log_); }

bool Bootvard::start(const std::vector<std::string> &options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{BVE2E_BOOTVARD, "--foreground", "--store", store_,
                                  "--ready-fd", std::to_string(kReadyFd)};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        // Set after the fork, so the limit binds the child and not the test process.
        if (address_space_) {
            struct rlimit limit = {address_space_, address_space_};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // dup2 gives a copy without close-on-exec, but does nothing when both numbers are equal;
        // the flag must then be cleared by hand or exec would close the pipe.
        if (ready[1] == kReadyFd)
            ::fcntl(kReadyFd, F_SETFD, 0);
        else
            ::dup2(ready[1], kReadyFd);
        bvtest::exec_program(args);
    }
    ::close(ready[1]);
    std::string said;
    struct pollfd p = {ready[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        ssize_t n = ::read(ready[0], buf, sizeof buf);
        // The parent's write end is closed, so a child that exits early gives end of file here
        // instead of using up the 20 s.
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    return said == "ready\n";
}

int Bootvard::wait_exit() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 0 means still running at the deadline, -1 that waitpid failed; pid_ stays set for
    // TearDown().
    if (r != pid_) {
        ADD_FAILURE() << "bootvard did not stop";
        return -1;
    }
    pid_ = -1;
    // For example, death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Bootvard::stop(int signo) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signo);
    return wait_exit();
}

bool Bootvard::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::optional<Bytes> Bootvard::ask(uint32_t opcode, const Bytes &request, uint32_t node,
                                   uint32_t timeout) {
    mts_msg sent;
    if (mts_send(client_, mts_addr{node, 80}, opcode, request.empty() ? nullptr : request.data(),
                 static_cast<uint32_t>(request.size()), &sent, 0, 0) != 0)
        return std::nullopt;
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = timeout;
    // Read the token before the sent message is dropped.
    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_drop(client_, &sent);
    mts_msg answer;
    int rc;
    do rc = mts_recv(client_, &answer, &opts);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    EXPECT_EQ(mts_is_response(&answer), 1);
    EXPECT_EQ(mts_opc_get(&answer), opcode);
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&answer));
    // Copied out before the drop; an empty payload gives an empty vector, distinct from the
    // nullopt of no answer.
    Bytes out = p ? Bytes(p, p + mts_payload_size_get(&answer)) : Bytes();
    mts_drop(client_, &answer);
    return out;
}

}  // namespace e2e
