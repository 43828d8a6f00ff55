// bootvard as a process: what it says and how it exits before it serves.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/fifo_valve.h"
#include "tests/service/second_user.h"
#include "tests/support/program.h"
#include "tests/service/temp_dir.h"

namespace {

// Runs bootvard as a child process and checks its exit code and what it wrote to each of its two
// output streams. Each test makes a temporary directory, puts there the store or folder its case
// needs, and calls bootvard(), which blocks until the child has ended. The child writes to files
// in that directory, read back once it has been reaped, so a test can compare whole messages. Exit
// code 0 stands for help, 2 for a bad option and 1 for whatever stops the service at its start.
struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

constexpr int kNoMountNamespace = 77;

// No system log for this process and its children: /dev/null bound over
// /dev/log, in a mount namespace of its own, where there is one.
bool hide_system_log() {
    struct stat st;
    if (::stat("/dev/log", &st) != 0) return true;
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

struct Setting {
    bool system_log = true;  // false: none, as hide_system_log() makes it
    std::string sink_file;   // ORLO_SYSLOG_FILE; else unset
};

// Runs bootvard with `args` and the sink on standard error, on a runtime
// directory of its own, with at most `address_space` bytes of memory when
// given; a run that has not ended after a generous while is killed and fails
// the test.
Outcome bootvard(const TempDir &dir, std::vector<std::string> args, rlim_t address_space = 0,
                 const Setting &setting = {}) {
    std::string out = dir.file("stdout"), err = dir.file("stderr");
    args.insert(args.begin(), BVSVC_BOOTVARD);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!setting.system_log && !hide_system_log()) ::_exit(kNoMountNamespace);
        ::setenv("MTS_RUNTIME_DIR", dir.file("rt").c_str(), 1);
        if (address_space) {
            struct rlimit limit = {address_space, address_space};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        int i = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(i, STDIN_FILENO);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::unsetenv("ORLO_SYSLOG_FILE");
        ::unsetenv("ORLO_SYSLOG_FORWARD");
        if (!setting.sink_file.empty()) ::setenv("ORLO_SYSLOG_FILE", setting.sink_file.c_str(), 1);
        ::unsetenv("BOOTVAR_STORE");
        bvtest::exec_program(args);
    }
    Outcome r;
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "bootvard did not stop by itself";
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

TEST(Bootvard, HelpGoesToStandardOutput) {
    TempDir dir;
    Outcome r = bootvard(dir, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    // Searching backwards from position 0 can match only there, so this tests the start of the
    // text.
    EXPECT_EQ(r.out.rfind("Usage: bootvard [OPTION]...\n", 0), 0u);
    EXPECT_NE(r.out.find("--fault-tlv-status N"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(Bootvard, BadOptionExitsTwo) {
    TempDir dir;
    Outcome r = bootvard(dir, {"--fault-delay", "later"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "bootvard: --fault-delay: not a number: 'later' (decimal, or hexadecimal with "
                     "0x)\nTry 'bootvard --help'.\n");
}

TEST(Bootvard, StoreThatDoesNotParseStopsItNamingFileAndPlace) {
    TempDir dir;
    std::string store = dir.file("store.json");
    // The stray brace after the last comma is the fault. The first two lines take 2 and 17 bytes,
    // and the brace is the 37th character of the third: byte 19 + 37 = 56.
    const std::string text = "{\n  \"variables\": {\n    \"BOOT\": { \"uris\": { \"0\": \"a:b\", } }\n  }\n}\n";
    write_text(store, text);
    Outcome r = bootvard(dir, {"--foreground", "--store", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + store +
                         ": line 3, column 37 (byte 56): syntax error while parsing object key - "
                         "unexpected '}'; expected string literal\n");
    // A store that is refused must be left as it was.
    EXPECT_EQ(read_text(store), text);
}

TEST(Bootvard, StoreOfTheWrongShapeStopsItNamingTheValue) {
    TempDir dir;
    std::string store = dir.file("store.json");
    // This is valid JSON, so the fault is named by its path in the document, not by line and
    // column.
    write_text(store, R"({"variables": {"BOOT": {"uris": {"0": "no scheme"}}}})");
    Outcome r = bootvard(dir, {"-f", "-s", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("bootvard: " + store + ": at /variables/BOOT/uris/0: not a valid URI", 0), 0u)
        << r.err;
}

TEST(Bootvard, MissingStoreStopsIt) {
    TempDir dir;
    Outcome r = bootvard(dir, {"-f", "-s", dir.file("none.json")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + dir.file("none.json") + ": cannot read: No such file or directory\n");
}

TEST(Bootvard, RelativeStorePathIsNamedInFull) {
    TempDir dir;
    std::string cwd = std::filesystem::current_path();
    // The child inherits the working directory, so it is changed around the run only and put back
    // before the checks.
    std::filesystem::current_path(dir.path());
    Outcome r = bootvard(dir, {"-f", "-s", "none.json"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(dir.file("none.json") + ": cannot read"), std::string::npos) << r.err;
}

TEST(Bootvard, ARuntimeDirectoryItMayNotUseStopsItNamingTheRule) {
    TempDir dir;
    std::string store = dir.file("store.json");
    write_text(store, "{\"variables\": {}}\n");
    // bootvard() gives the child this same path, so the directory made here is the one the run
    // finds.
    const std::string rt = dir.file("rt");
    ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
    // The umask can take bits from the mode given to mkdir but not from chmod's, and the message
    // quotes the mode exactly.
    ASSERT_EQ(::chmod(rt.c_str(), 0755), 0);
    const char *had = std::getenv("MTS_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer; afterwards the pointer is only tested for
    // null.
    const std::string saved = had ? had : "";
    ::setenv("MTS_RUNTIME_DIR", rt.c_str(), 1);
    Outcome r = bootvard(dir, {"--foreground", "--store", store});
    if (had) ::setenv("MTS_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("MTS_RUNTIME_DIR");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot open the queue of node 0xfe000000 SAP 80: runtime directory " +
                         rt + " (set by MTS_RUNTIME_DIR) has mode 0755: it must belong to the "
                         "user, have mode 0700 and not be a symbolic link"),
              std::string::npos)
        << r.err;
}

// Every way a store can fail at start is one message naming the file and
// the place, and exit 1: never a crash, never a wait.
TEST(Bootvard, StoreThatCannotBeUsedStopsItWithOneMessage) {
    TempDir dir;
    const std::string store = dir.file("store.json");
    const std::string fifo = dir.file("fifo.json");
    FifoValve valve(fifo);
    // The text holding a NUL is built with an explicit length, as a plain literal would end there.
    // The NUL follows the 17 bytes of a complete store, hence byte 18; those same 17 bytes exceed
    // the limit of 16 in the size case.
    struct Case {
        std::string text;  // of the store, when it is a file
        std::string path;
        std::vector<std::string> options;
        std::string said;
    } cases[] = {
        {R"({"variables": {}, "note": 1e400})", store, {},
         store + ": line 1, column 27 (byte 27): number overflow parsing '1e400'"},
        {std::string("{\"variables\": {}}\0{\"broken", 25), store, {},
         store + ": line 1, column 18 (byte 18): a NUL byte, which no JSON text holds"},
        {R"({"variables": {"A": {}, "A": {}}})", store, {},
         store + ": at /variables/A: given twice (each key may appear once)"},
        {R"({"variables": {}})", store, {"--max-store-size", "16"},
         store + ": too large: 17 bytes, more than the limit of 16 bytes (--max-store-size sets it)"},
        {"", fifo, {}, fifo + ": cannot read: not a regular file (a FIFO)"},
    };
    for (const auto &c : cases) {
        // The FIFO case has no text, and its path is left as it was made.
        if (c.path == store) write_text(store, c.text);
        std::vector<std::string> args{"-f", "-s", c.path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome r = bootvard(dir, args);
        EXPECT_EQ(r.exit_code, 1) << c.said;
        EXPECT_EQ(r.err, "bootvard: " + c.said + "\n");
    }
}

// A store of root's service lies where only root may put one. With its
// state directory in a folder that others share (sticky, as /tmp), another
// user's store there, or none yet, stops bootvard before it reads, makes or
// locks anything; so does a store of hers wherever it lies, and a lock file
// of hers left from when the folder was shared, saying to remove it.
TEST(Bootvard, AStoreThatAnotherUserCouldHavePutThereStopsIt) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string shared = dir.file("shared"), store = shared + "/store.json";
    const std::string lock = shared + "/.store.json.lock";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string uid = std::to_string(other.uid());
    const std::string in_shared = "bootvard: " + store + " lies in " + shared +
                                  ", which everyone may write (its sticky bit keeps out renames, not new "
                                  "files): another user could put a store or a lock file of theirs "
                                  "there; keep the store in a folder that only root may write\n";
    auto in_state_directory = [&] {
        ::setenv("STATE_DIRECTORY", shared.c_str(), 1);
        Outcome r = bootvard(dir, {"-f"});
        ::unsetenv("STATE_DIRECTORY");
        return r;
    };
    // None yet: none is made.
    Outcome r = in_state_directory();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, in_shared);
    EXPECT_TRUE(std::filesystem::is_empty(shared));
    // Hers: neither served nor locked.
    ASSERT_EQ(SecondUser::finish(other.start([&] {
                  const int fd = ::open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  const char text[] = "{\"variables\": {\"BOOT\": {\"swid\": \"hers\"}}}\n";
                  return fd >= 0 && ::write(fd, text, sizeof text - 1) == sizeof text - 1 ? ::close(fd) : 1;
              })),
              0);
    r = in_state_directory();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, in_shared);
    struct stat st;
    EXPECT_NE(::lstat(lock.c_str(), &st), 0) << "a lock file was made";
    // The folder made root's alone: her store is still not taken.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    r = bootvard(dir, {"-f", "-s", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + store + ": it belongs to uid " + uid +
                         ", not to root: a file of another user's is not taken for the store; give it "
                         "to root, or keep the store elsewhere\n");
    EXPECT_NE(::lstat(lock.c_str(), &st), 0) << "a lock file was made";
    // Root's store, beside a lock file of hers from when she could make one.
    ASSERT_EQ(::unlink(store.c_str()), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(SecondUser::finish(other.start([&] { return ::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0644)); })), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    write_text(store, "{\"variables\": {}}\n");
    r = bootvard(dir, {"-f", "-s", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + store + ": the store's lock file " + lock + " belongs to uid " + uid +
                         ", not to the store's owner (uid 0): remove it\n");
}

TEST(Bootvard, StoreAboveTheDefaultLimitIsRefusedUnread) {
    TempDir dir;
    const std::string store = dir.file("store.json");
    write_text(store, "");
    // Extends the empty file with zero bytes to one past 16 MiB, 16777217, so nothing that large
    // has to be written. A run that judged the contents would have something other than the size
    // to complain of.
    ASSERT_EQ(::truncate(store.c_str(), (16 << 20) + 1), 0);
    Outcome r = bootvard(dir, {"-f", "-s", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + store +
                         ": too large: 16777217 bytes, more than the limit of 16777216 bytes "
                         "(--max-store-size sets it)\n");
}

// A store whose contents do not fit the memory there is: a message, not an
// abort. The sanitizers' runtimes need far more address space than any
// limit that shows it.
TEST(Bootvard, StoreTooLargeForTheMemoryStopsItWithAMessage) {
#ifdef BVSVC_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
#endif
    if (bvtest::emulated()) GTEST_SKIP() << "the emulator keeps a limit of the address space from the program";
    TempDir dir;
    const std::string store = dir.file("store.json");
    // Its text alone takes more than half the limit, and its contents
    // twice the text.
    std::string text = "{\"variables\": {";
    // Numbered names keep the keys distinct, since a key given twice is refused for that reason
    // instead.
    for (int i = 0; text.size() < (24u << 20); ++i)
        text += (i ? ",\"V" : "\"V") + std::to_string(i) + "\": {\"uris\": {\"0\": \"a:b\"}}";
    write_text(store, text + "}}");
    // The size limit is raised to 32 MiB, above the text's 24, so the size check lets it through
    // and the 40 MiB of address space is what runs out.
    Outcome r = bootvard(dir, {"-f", "-s", store, "--max-store-size", "33554432"}, 40u << 20);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("bootvard: " + store + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
}

// What a daemon needs before it serves, checked before it serves: a
// readiness descriptor that is open, and a pid file that can be written.
TEST(Bootvard, ReadyDescriptorAndPidFileThatCannotBeUsedStopIt) {
    TempDir dir;
    const std::string store = dir.file("store.json");
    write_text(store, "{}");
    // The folder is never made, so the file cannot be created.
    const std::string pid_file = dir.file("none/bootvard.pid");
    // The last case leaves out -f: the same message and exit code must still reach whoever started
    // the program.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-f", "--ready-fd", "9"}, "--ready-fd 9: Bad file descriptor"},
        {{"-f", "--ready-fd", "0"}, "--ready-fd 0: the descriptor is open for reading only"},
        {{"-f", "--pid-file", pid_file}, "cannot write the pid file " + pid_file + ": No such file or directory"},
        {{"--pid-file", pid_file}, "cannot write the pid file " + pid_file + ": No such file or directory"},
    };
    for (const auto &[options, said] : cases) {
        std::vector<std::string> args{"-s", store};
        args.insert(args.end(), options.begin(), options.end());
        Outcome r = bootvard(dir, args);
        EXPECT_EQ(r.exit_code, 1) << said;
        // Searched for, not compared whole, so other lines may stand around the message.
        EXPECT_NE(r.err.find("bootvard: " + said + "\n"), std::string::npos) << r.err;
    }
}

// Detached, bootvard says in one line where its lines go: without a system
// log, to a file beside its store, which its starter is told too; to the
// sink's file when one is set. Its lines, up to its stop, are in that file.
TEST(Bootvard, ADetachedServiceLogsWhereItSays) {
    TempDir dir;
    const std::string store = dir.file("store.json"), pid_file = dir.file("bootvard.pid");
    write_text(store, "{}");
    // The starter is told only where bootvard chose the file itself.
    const struct {
        bool system_log;
        std::string sink_file, file, said;
        bool told;
    } cases[] = {
        {false, "", dir.file("bootvard.log"),
         dir.file("bootvard.log") + ", as there is no system log (/dev/log)", true},
        {false, dir.file("sink.log"), dir.file("sink.log"), dir.file("sink.log"), false},
        {true, dir.file("chosen.log"), dir.file("chosen.log"), dir.file("chosen.log"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const Setting setting{c.system_log, c.sink_file};
        Outcome r = bootvard(dir, {"-s", store, "--pid-file", pid_file}, 0, setting);
        if (r.exit_code == kNoMountNamespace)
            GTEST_SKIP() << "needs a mount namespace of its own, to leave the machine's /dev/log alone";
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string line = "bootvard: detached: its lines go to " + c.said + "\n";
        EXPECT_EQ(r.err, c.told ? line : "");
        const pid_t service = static_cast<pid_t>(std::stol(read_text(pid_file)));
        ASSERT_EQ(::kill(service, SIGTERM), 0);
        // Its pid file goes as it stops, after its last line.
        for (int i = 0; i < 1000 && std::filesystem::exists(pid_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(std::filesystem::exists(pid_file)) << "bootvard did not stop";
        const std::string log = read_text(c.file);
        EXPECT_EQ(log.rfind(line, 0), 0u) << log;
        EXPECT_NE(log.find("bootvard: ready, store " + store + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("bootvard: stopping on signal 15"), std::string::npos) << log;
        std::filesystem::remove(c.file);
    }
}

}  // namespace
