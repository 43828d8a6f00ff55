// A bootvard of the test's own, on a private runtime directory with a copy
// of the sample store, and bootvarctl run against it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "../support/file_text.h"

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
// transport, its timeout unit, the store that the service and the info
// library read, and where the service's log lines go.
struct Env {
    std::string runtime_dir;
    std::string store;
    std::string scale_ms = "20";  // one transport timeout unit, in ms
    std::map<std::string, std::string> extra;
};

// Runs bootvarctl with `args` in `env`; stdin is /dev/null, or a terminal
// that receives `tty_input` when that is given.
Outcome bootvarctl(const Env &env, const std::vector<std::string> &args,
               const std::string *tty_input = nullptr);

class Service {
public:
    // Starts bootvard with the sample store and `options`, and waits until
    // it serves. A start that fails fails the test.
    explicit Service(std::vector<std::string> options = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    bool running() const { return pid_ > 0; }
    const Env &env() const { return env_; }
    const std::string &store() const { return env_.store; }
    // The fault control file bootvard reads before every request.
    std::string control() const { return dir_.file("control.json"); }
    // Sets the faults of the following requests; an empty text sets none.
    void faults(const std::string &json);
    // Puts the sample store back.
    void restore_store();
    std::string log() const { return read_file(dir_.file("bootvard.log")); }

    Outcome ctl(const std::vector<std::string> &args, const std::string *tty_input = nullptr) const {
        return bootvarctl(env_, args, tty_input);
    }

private:
    TempDir dir_;
    Env env_;
    pid_t pid_ = -1;
};

}  // namespace clitest
