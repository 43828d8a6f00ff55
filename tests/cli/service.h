// A bootvard of the test's own, on a private runtime directory with a copy
// of the sample store, and bootvarctl run against it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/file_text.h"

namespace clitest {

// What one run of bootvarctl did.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

using files::read_file;
using files::write_file;

// A private folder, removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The environment of every process of a test: the runtime directory of the
// transport, its timeout unit, and the store file that the info library
// reads when no service answers it (BOOTVAR_STORE; unset when empty).
struct Env {
    std::string runtime_dir;
    std::string store;
    std::string scale_ms = "20";  // one transport timeout unit, in ms
    std::map<std::string, std::string> extra;
};

// Runs bootvarctl with `args` in `env`; stdin is /dev/null, or a terminal
// that receives `tty_input` when that is given; standard output goes to
// `out_path` when that is given (and is not read then).
Outcome bootvarctl(const Env &env, const std::vector<std::string> &args,
                   const std::string *tty_input = nullptr, const char *out_path = nullptr);
// The same for any program: `argv` is its path and its arguments.
Outcome run(const Env &env, const std::vector<std::string> &argv,
            const std::string *tty_input = nullptr, const char *out_path = nullptr);

// The sample store of the service.
std::string sample_store();

class Service {
public:
    // Starts bootvard with the store `store_text` and `options`, and waits
    // until it serves. A start that fails fails the test. The tool's
    // environment names no store: its info library asks the service. Its
    // standard output is `stdout_fd`, or /dev/null.
    explicit Service(std::vector<std::string> options = {},
                     const std::string &store_text = sample_store(), std::string scale_ms = "20",
                     int stdout_fd = -1);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    bool running() const { return pid_ > 0; }
    // bootvard's process id, once it serves.
    pid_t pid() const { return pid_; }
    const Env &env() const { return env_; }
    // The store file that the service serves.
    const std::string &store() const { return store_; }
    // The fault control file bootvard reads before every request.
    std::string control() const { return dir_.file("control.json"); }
    // Sets the faults of the following requests; an empty text sets none.
    void faults(const std::string &json);
    // Puts the sample store back.
    void restore_store();
    // Replaces the store file, as an operator would.
    void write_store(const std::string &text);
    std::string log_path() const { return dir_.file("bootvard.log"); }
    std::string log() const { return read_file(log_path()); }

    Outcome ctl(const std::vector<std::string> &args, const std::string *tty_input = nullptr) const {
        return bootvarctl(env_, args, tty_input);
    }
    Outcome ctl_to(const char *out_path, const std::vector<std::string> &args) const {
        return bootvarctl(env_, args, nullptr, out_path);
    }

private:
    TempDir dir_;
    Env env_;
    std::string store_;
    pid_t pid_ = -1;
};

// Waits for a process of the test: its exit status (128 + the signal that
// ended it). One that does not end within a generous while is killed and
// fails the test.
int wait_bounded(pid_t pid);

// A bootvarctl running beside the test, its standard output read through
// a pipe: its standard input is `stdin_fd` when one is given, its standard
// error goes to `err_file` when one is named, its environment is `env`'s
// when one is given, and `as` starts it as another user (it forks, and runs
// what it is given in the child once it has become that user).
class Running {
public:
    using As = std::function<pid_t(const std::function<int()> &)>;
    explicit Running(const std::vector<std::string> &args, int stdin_fd = -1,
                     const std::string &err_file = "", const Env *env = nullptr,
                     const As &as = {});
    ~Running();
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    pid_t pid() const { return pid_; }
    // The next `n` lines of its output, as they come within `patience`.
    std::vector<std::string> lines(size_t n,
                                   std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Its exit status, once it has ended; one that does not end within a
    // generous while is killed and fails the test.
    int wait();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

// The words of a command line, joined for messages.
std::string joined(const std::vector<std::string> &args);

// A suite of tests that share one service, which serves node 0xFE000000
// only. Tests that change its store or its faults put them back.
template <class Suite>
class SharedService : public testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new Service(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(service_->running()); }
    void TearDown() override { service_->faults(""); }

    static Outcome ctl(const std::vector<std::string> &args) { return service_->ctl(args); }
    static inline Service *service_ = nullptr;
};

}  // namespace clitest
