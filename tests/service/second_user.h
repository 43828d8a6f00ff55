// Another local user, for tests of what a user who is not the service may
// do to its files. Only root can make one: the user is created with useradd
// under a name of its own (the process id and a count), without a home, and
// removed with userdel afterwards. Elsewhere available() is false and the
// test skips itself.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class SecondUser {
  public:
    SecondUser() {
        if (::geteuid() != 0) {
            why_ = "needs root to create a second user";
            return;
        }
        static std::atomic<int> count{0};
        name_ = "bvtest" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        // useradd fails while another one holds /etc/passwd's lock: tried
        // again a few times.
        for (int i = 0; i < 20 && !made_; ++i) {
            made_ = run({"useradd", "--system", "--no-create-home", "--user-group", "--shell",
                         "/usr/sbin/nologin", name_}) == 0;
            if (!made_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const struct passwd *pw = made_ ? ::getpwnam(name_.c_str()) : nullptr;
        if (!pw) {
            why_ = "useradd " + name_ + " failed";
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~SecondUser() {
        if (!made_) return;
        for (int i = 0; i < 20 && run({"userdel", name_}) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SecondUser(const SecondUser &) = delete;
    SecondUser &operator=(const SecondUser &) = delete;

    bool available() const { return why_.empty(); }
    const std::string &why_not() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Forks a child that becomes this user and runs `body`; the child's
    // exit code is what `body` returns (255: it could not become the user).
    pid_t start(const std::function<int()> &body) const {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(255);
        ::_exit(body());
    }
    // Waits for a child of start(): its exit code, or -1.
    static int finish(pid_t pid) {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

  private:
    // Runs a command of the system with its output thrown away; its exit code.
    static int run(std::vector<std::string> argv) {
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? finish(pid) : -1;
    }

    std::string name_, why_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};
