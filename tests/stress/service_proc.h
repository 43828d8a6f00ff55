// bootvard as a process for the stress suites: a private runtime directory
// and store file, a start that waits until it serves, and a clean stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace stress {

// Starts a program with its standard output and error in files; the given
// descriptor, when not -1, becomes the child's descriptor 3.
pid_t spawn(std::vector<std::string> args, const std::string &out, const std::string &err,
            int fd3 = -1);
// The exit code of a wait status (128 + signal for a killed process).
int exit_code(int status);
std::string read_text(const std::string &path);
// Resident memory of a process in KiB, from /proc; -1 when unreadable.
long rss_kib(pid_t pid);

class Service {
  public:
    // A temporary folder with the runtime directory of the transport (its
    // unit 100 ms) and the store file `store_json`, named by BOOTVAR_STORE.
    explicit Service(const std::string &store_json);
    // Stops bootvard if it still runs and removes the folder.
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Starts bootvard on both nodes and waits until it serves; "" or why not.
    std::string start();
    // SIGTERM and the exit code.
    int stop();

    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }
    std::string log() const { return read_text(dir_ + "/bootvard.err"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace stress
