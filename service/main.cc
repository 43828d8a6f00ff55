// bootvard: the reference boot-variable service. Serves the requests of
// libbootvar at SAP 80 from a store file.
#include <bootvar.h>
#include <grp.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "service/capture.h"
#include "service/daemon.h"
#include "service/fresh_store.h"
#include "service/log.h"
#include "common/monitor/wire.h"
#include <mts.h>
#include "service/notify.h"
#include "service/options.h"
#include "service/replay.h"
#include <orlo_syslog.h>
#include "service/server.h"
#include "service/status_socket.h"
#include "service/swid_snapshot.h"
#include "common/store/store.h"

namespace {

// A failure before serving: through the sink, and on standard error too
// when the sink writes elsewhere, so that whoever started the service sees
// it.
int fatal(const std::string &what) {
    bvd::note(bvd::kLogErr, "%s", what.c_str());
    const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
    if (file && *file) std::fprintf(stderr, "bootvard: %s\n", what.c_str());
    return 1;
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Whether a stop has been asked for: SIGTERM and SIGINT are blocked and
// wait for the serving loop, so a wait before it can see them pending.
bool stop_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT));
}

// A fresh install has no store yet in the service's state directory: it
// starts with an empty one. A store that was named must be there.
bool make_fresh_store(const bvd::Config &config, std::string &why) {
    if (config.store_given) return true;
    bool created = false;
    if (!bvd::create_missing_store(config.store_path, created, why)) return false;
    if (created)
        bvd::note(bvd::kLogInfo, "created an empty store %s, as there was none yet",
                  config.store_path.c_str());
    return true;
}

// --group: the transport shares the runtime directory and the queues'
// sockets with the group (MTS_RUNTIME_GROUP), which only root may do; its
// members may watch the service too.
bool serve_group(const bvd::Config &config, bvd::MonitorAccess &access, std::string &why) {
    if (config.group.empty()) return true;
    if (::geteuid() != 0) {
        why = "--group " + config.group + ": only root serves a group (the runtime directory "
              "it shares must belong to root)";
        return false;
    }
    struct group g, *found = nullptr;
    char buf[4096];
    if (::getgrnam_r(config.group.c_str(), &g, buf, sizeof buf, &found) != 0 || !found) {
        why = "--group " + config.group + ": no such group";
        return false;
    }
    ::setenv("MTS_RUNTIME_GROUP", config.group.c_str(), 1);
    access.group = found->gr_gid;
    access.group_name = config.group;
    return true;
}

// --replay: the capture is read before the service detaches, so that one
// that cannot be read stops start-up and its starter sees why.
bool load_replay(const bvd::Config &config, bvd::Recording &recording, std::string &why) {
    if (config.replay_path.empty()) return true;
    if (!bvd::load_recording(config.replay_path, recording, why)) return false;
    // Requests are told apart by their bytes; one recorded more than once
    // has an answer for each time, given again in turn.
    bvd::note(bvd::kLogInfo,
              "replaying %s: answers %zu different requests, with the %zu answers recorded for "
              "them (a request asked more than once gets them in turn)%s",
              config.replay_path.c_str(), recording.requests(), recording.answers(),
              config.replay_strict ? "; no others are answered" : "");
    return true;
}

// The monitors' socket, beside the socket of the service's queue. The
// service serves without it when it cannot be had.
void watch_traffic(int queue, const bvd::MonitorAccess &access) {
    char dir[4096];
    std::string why;
    if (mts_runtime_dir_get(queue, dir, sizeof dir) != 0)
        why = std::string("no runtime directory for the monitors' socket: ") + mts_error_text();
    else
        bvd::monitor_start(std::string(dir) + "/" + bvmon::socket_name(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP),
                           access, why);
    if (!why.empty()) bvd::note(bvd::kLogWarning, "%s; nobody can watch this bootvard", why.c_str());
}

// The status socket, beside the monitors' socket (bootvarctl status). The
// answer is built when one asks: the figures of the serving loop, of the
// capture and of the monitors, and what the service was started with.
void answer_status(int queue, const bvd::Server &server, const bvd::MonitorAccess &access) {
    char dir[4096];
    std::string why;
    if (mts_runtime_dir_get(queue, dir, sizeof dir) != 0) {
        bvd::note(bvd::kLogWarning, "no runtime directory for the status socket: %s; nobody can ask how this bootvard is",
                  mts_error_text());
        return;
    }
    const std::string runtime_dir = dir;
    const std::string group = access.group_name;
    const int64_t started = static_cast<int64_t>(std::time(nullptr));
    auto describe = [queue, runtime_dir, group, started, &server] {
        std::string s = "version " BOOTVAR_VERSION_TEXT "\n";
        s += "pid " + std::to_string(::getpid()) + "\n";
        s += "started " + std::to_string(started) + "\n";
        s += "runtime_dir " + runtime_dir + "\n";
        if (!group.empty()) s += "group " + group + "\n";
        s += server.status_lines();
        mts_queue_stats qs{};
        if (mts_queue_stats_get(queue, &qs) == 0)
            s += "queue " + std::to_string(qs.kept) + " " + std::to_string(qs.dropped) + " " +
                 std::to_string(qs.unsolicited) + "\n";
        if (const auto c = bvd::capture_figures()) {
            s += "capture " + c->path + "\n";
            s += "capture_figures " + std::to_string(c->on ? 1 : 0) + " " + std::to_string(c->records) +
                 " " + std::to_string(c->dropped) + "\n";
        }
        for (const auto &m : bvd::monitor_figures())
            s += "monitor " + std::to_string(m.uid) + " " + std::to_string(m.pid) + " " +
                 std::to_string(m.dropped) + "\n";
        return s;
    };
    if (!bvd::status_start(runtime_dir + "/" + bvmon::status_socket_name(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP),
                           access, describe, why))
        bvd::note(bvd::kLogWarning, "%s; nobody can ask how this bootvard is", why.c_str());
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
    // A capture is binary: on a terminal it would garble the screen and
    // could drive the terminal with what the messages hold.
    if (config.capture_path == "-" && ::isatty(STDOUT_FILENO)) {
        std::fputs("bootvard: --capture -: standard output is a terminal; pipe it into bootvarctl "
                   "decode, or capture to a file\nTry 'bootvard --help'.\n",
                   stderr);
        return 2;
    }
    bvd::Notifier notifier;
    std::string why;
    // Checked before anything can take a closed descriptor's number.
    if (config.ready_fd >= 0 && !bvd::usable_ready_fd(config.ready_fd, why)) return fatal(why);
    bvd::ensure_standard_streams();
    // Every client holds a connection of its own to the service.
    bvd::raise_descriptor_limit();
    bvd::MonitorAccess access;
    if (!serve_group(config, access, why)) return fatal(why);

    config.store_path = absolute(config.store_path);
    config.control_path = absolute(config.control_path);
    config.pid_file = absolute(config.pid_file);
    // The service moves to / when it detaches; its log file stays where it was.
    if (const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV); file && *file)
        ::setenv(ORLO_SYSLOG_FILE_ENV, absolute(file).c_str(), 1);

    // The signals are taken from a signalfd in the serving loop; blocked
    // from here on, none that arrives during start-up is lost.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    bvstore::FileOptions file_options;
    file_options.max_size = config.max_store_size;
    file_options.max_size_option = "--max-store-size";
    file_options.lock = true;
    file_options.interrupted = stop_pending;
    // The service's store is its own: one of another user's, or one in a
    // folder where others may put theirs, is never served.
    file_options.trusted_only = true;
    if (!bvstore::trusted_place(config.store_path, why)) return fatal(why);
    if (!make_fresh_store(config, why)) return fatal(why);
    bvstore::File store(config.store_path, file_options);
    if (store.load() != bvstore::File::Outcome::Loaded) return fatal(store.error());
    why.clear();
    for (const auto &left : store.remove_leftovers(why))
        bvd::note(bvd::kLogInfo, "removed %s, left by a write that was stopped midway", left.c_str());
    if (!why.empty()) bvd::note(bvd::kLogWarning, "%s: leftover temporary files not removed: %s",
                                store.path().c_str(), why.c_str());

    // Before detaching: a capture that cannot start is told to the starter.
    if (!config.capture_path.empty() &&
        !bvd::capture_start(config.capture_path, config.capture_max_size, why, stop_pending))
        return fatal(why);

    bvd::Recording recording;
    if (!load_replay(config, recording, why)) return fatal(why);

    int starter = -1;
    if (!config.foreground) {
        // Without a system log, a detached service logs beside its store, in
        // its state directory.
        const std::string folder = config.store_path.substr(0, config.store_path.rfind('/'));
        std::string log_to;
        // One line at the start says where the lines go: there, and to the
        // starter as well when bootvard chose a file that no one named.
        const char *named = std::getenv(ORLO_SYSLOG_FILE_ENV);
        const bool chosen = !(named && *named);
        if ((starter = bvd::detach(folder + "/bootvard.log", log_to, why)) < 0)
            return fatal(why);
        bvd::note(bvd::kLogInfo, "detached: its lines go to %s", log_to.c_str());
        const char *file = std::getenv(ORLO_SYSLOG_FILE_ENV);
        if (chosen && file && *file) std::fprintf(stderr, "bootvard: detached: its lines go to %s\n", log_to.c_str());
    }
    int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) return fatal(std::string("signalfd: ") + std::strerror(errno));

    int rc;
    {
        bvd::Server server(config, store);
        if (server.open() != 0) return 1;
        if (!config.replay_path.empty()) server.replay(recording);
        const pid_t pid = ::getpid();
        if (!config.pid_file.empty() && bvd::write_pid_file(config.pid_file, pid, why) != 0)
            return fatal(why);
        watch_traffic(server.queue(), access);
        answer_status(server.queue(), server, access);
        bvd::swids_start(server.queue(), access.group);
        bvd::note(bvd::kLogInfo, "ready, store %s", store.path().c_str());
        notifier.ready("serving, store " + store.path());
        if (!bvd::tell_ready(config.ready_fd))
            bvd::note(bvd::kLogWarning, "cannot tell descriptor %d that the service is ready",
                      config.ready_fd);
        if (starter >= 0) {
            bvd::quiet_standard_error();
            bvd::tell_ready(starter);
        }
        rc = server.run(signal_fd, &notifier);
        bvd::status_stop();
        bvd::monitor_stop();
        bvd::capture_stop();
        bvd::swids_stop();
        if (!config.pid_file.empty()) bvd::remove_pid_file(config.pid_file, pid);
    }
    ::close(signal_fd);
    return rc;
}
