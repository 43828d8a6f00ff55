// Processes of the command-line tests: bootvard and bootvarctl.
#include "tests/cli/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/program.h"

namespace clitest {

namespace {

// No process of a test may run longer than this; one that does is killed
// and fails the test. Far above what any run takes.
constexpr auto kRunLimit = std::chrono::seconds(60);
// Goes to poll in the Service constructor, which is why it is a plain count of milliseconds and
// not a chrono duration.
constexpr int kReadyLimitMs = 20000;

// Changes the environment of the calling process, so it is called in the child, between fork and
// exec, where neither the test nor its other children see it. The two variables removed first
// would otherwise be inherited from whoever runs the tests.
void apply(const Env &env) {
    ::unsetenv("ORLO_SYSLOG_FILE");
    ::unsetenv("SYSMGR_SERVICE_NAME");
    ::setenv("MTS_RUNTIME_DIR", env.runtime_dir.c_str(), 1);
    ::setenv("MTS_TIMEOUT_SCALE_MS", env.scale_ms.c_str(), 1);
    if (env.store.empty())
        ::unsetenv("BOOTVAR_STORE");
    else
        ::setenv("BOOTVAR_STORE", env.store.c_str(), 1);
    // Applied last, so that an entry of `extra` wins over anything set or removed above.
    for (const auto &[k, v] : env.extra) ::setenv(k.c_str(), v.c_str(), 1);
}


}  // namespace

int wait_bounded(pid_t pid) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + kRunLimit;
    // With WNOHANG, waitpid gives 0 as long as the child still runs, which leaves room to look at
    // the clock between two checks.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "a process of the test did not end by itself";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A program that exits with 3 gives 3; one ended by SIGTERM (15) gives 128 + 15 = 143. The -1
    // above cannot be mistaken for either.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as none. mkdtemp writes the name it chose over the X's in place, so
    // it needs the string's own buffer, and path_ is taken only afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bvcli.XXXXXX";
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a file error, as a destructor must not; a
    // folder that resists is left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

std::string sample_store() { return read_file(BVCLI_SAMPLE_STORE); }

Outcome bootvarctl(const Env &env, const std::vector<std::string> &args, const std::string *tty_input,
                   const char *out_path) {
    std::vector<std::string> argv{BVCLI_BOOTVARCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(env, argv, tty_input, out_path);
}

Outcome run(const Env &env, const std::vector<std::string> &argv, const std::string *tty_input,
            const char *out_path) {
    // Scratch files of this one call. They vanish on return, so their text must be in `r` before
    // that.
    TempDir io;
    std::string out = out_path ? out_path : io.file("out"), err = io.file("err");
    Outcome r;
    if (!tty_input) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | (out_path ? 0 : O_TRUNC), 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, STDIN_FILENO);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            apply(env);
            bvtest::exec_program(argv);
        }
        // Waiting comes before reading: only once the process has ended is its error file
        // complete.
        r.exit = wait_bounded(pid);
        r.err = read_file(err);
    } else {
        // Standard input and error on a terminal, standard output to a file.
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, STDOUT_FILENO);
            apply(env);
            bvtest::exec_program(argv);
        }
        if (pid < 0) {
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
            return r;
        }
        // Sent before the program may have asked for it; the terminal holds the input until it is
        // read.
        if (::write(master, tty_input->data(), tty_input->size()) < 0)
            ADD_FAILURE() << "writing to the terminal: " << std::strerror(errno);
        r.exit = wait_bounded(pid);
        char buf[4096];
        // Takes what the terminal still holds now that the program has ended. A poll that does not
        // wait, or a read that yields nothing, marks the end. An echo of the input, if the program
        // left echo on, is part of this text.
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, static_cast<size_t>(n));
        }
        ::close(master);
    }
    if (!out_path) r.out = read_file(out);
    return r;
}

Running::Running(const std::vector<std::string> &args, int stdin_fd, const std::string &err_file,
                 const Env *env, const As &as) {
    // Nothing of the test's descriptors stays open in the child: a pipe end
    // left there would keep its own input from ending.
    int p[2];
    // dup2 does not pass O_CLOEXEC on, so the copy made as standard output survives the exec while
    // both original ends close.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> argv{BVCLI_BOOTVARCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto body = [&] {
        if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
        if (!err_file.empty())
            ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDERR_FILENO);
        ::dup2(p[1], STDOUT_FILENO);
        if (env) apply(*env);
        bvtest::exec_program(argv);
    };
    // `as` does its own fork and wants a function with an exit status; 127 is reached only if the
    // exec returns.
    if (as) {
        pid_ = as([&] {
            body();
            return 127;
        });
    } else if ((pid_ = ::fork()) == 0) {
        body();
    }
    ::close(p[1]);
    // With the write end closed on this side, lines() sees the end of the output once the child's
    // copy is gone.
    fd_ = p[0];
}

Running::~Running() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
}

// Returns fewer than `n` lines when the output ends or patience runs out. What was read beyond
// them stays in buf_ for the next call: after "a\nb\nc", lines(1) gives "a" and keeps "b\nc"; "c"
// is not a line until its newline comes.
std::vector<std::string> Running::lines(size_t n, std::chrono::milliseconds patience) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            out.push_back(buf_.substr(0, nl));
            buf_.erase(0, nl + 1);
            continue;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        // Short slices of 100 ms, so that the deadline is checked even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[65536];
        const ssize_t got = ::read(fd_, b, sizeof b);
        if (got <= 0) break;
        buf_.append(b, static_cast<size_t>(got));
    }
    return out;
}

int Running::wait() {
    const int rc = wait_bounded(pid_);
    // The process is reaped and its number may be used again, so the destructor must not signal
    // it.
    pid_ = -1;
    return rc;
}

Service::Service(std::vector<std::string> options, const std::string &store_text,
                 std::string scale_ms, int stdout_fd) {
    env_.runtime_dir = dir_.file("run");
    env_.scale_ms = std::move(scale_ms);
    store_ = dir_.file("store.json");
    // The transport makes the runtime directory, private to the user.
    write_store(store_text);
    int ready[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> argv{BVCLI_BOOTVARD, "--foreground", "--ready-fd", "3",
                                  "--store", store_, "--control", control()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string log = dir_.file("bootvard.log");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::dup2(ready[1], 3);
        int in = ::open("/dev/null", O_RDWR);
        ::dup2(in, STDIN_FILENO);
        ::dup2(stdout_fd >= 0 ? stdout_fd : in, STDOUT_FILENO);
        // Must precede the next line, since apply() removes ORLO_SYSLOG_FILE.
        apply(env_);
        ::setenv("ORLO_SYSLOG_FILE", log.c_str(), 1);
        bvtest::exec_program(argv);
    }
    ::close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char buf[16] = {};
    // A bootvard that dies early closes the last write end, so the read gives 0 and the start
    // fails at once instead of after the whole limit.
    bool up = ::poll(&p, 1, kReadyLimitMs) == 1 && ::read(ready[0], buf, sizeof buf) > 0 &&
              std::string(buf) == "ready\n";
    ::close(ready[0]);
    pid_ = pid;
    if (!up) {
        ADD_FAILURE() << "bootvard did not start:\n" << read_file(log);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes running() false and keeps the destructor from stopping a process already reaped.
        pid_ = -1;
    }
}

Service::~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM has to lead to an orderly exit with 0; death by the signal itself would show as 143
    // and fail the test. The log is still there to quote, because dir_ is removed only after this
    // body.
    int rc = wait_bounded(pid_);
    if (rc != 0) ADD_FAILURE() << "bootvard stopped with " << rc << ":\n" << log();
}

void Service::faults(const std::string &json) {
    if (json.empty()) {
        // Removing a file that is not there is no error, so clearing faults that were never set is
        // fine.
        std::filesystem::remove(control());
        return;
    }
    // Renamed into place, so that a request never sees half of it.
    std::string next = control() + ".new";
    write_file(next, json);
    std::filesystem::rename(next, control());
}

void Service::restore_store() { write_store(sample_store()); }

void Service::write_store(const std::string &text) {
    // The new text is written in the same folder, so that the rename stays within one file system
    // and replaces the store in one step.
    std::string next = store_ + ".new";
    write_file(next, text);
    std::filesystem::rename(next, store_);
}

}  // namespace clitest
