// bootvard as a process: what it says and how it exits before it serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

// Runs bootvard with `args` and the sink on standard error; a run that has
// not ended after a generous while is killed and fails the test.
Outcome bootvard(const TempDir &dir, std::vector<std::string> args) {
    std::string out = dir.file("stdout"), err = dir.file("stderr");
    args.insert(args.begin(), BVSVC_BOOTVARD);
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::unsetenv("ORLO_SYSLOG_FILE");
        ::unsetenv("BOOTVAR_STORE");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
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
    const std::string text = "{\n  \"variables\": {\n    \"BOOT\": { \"uris\": { \"0\": \"a:b\", } }\n  }\n}\n";
    write_text(store, text);
    Outcome r = bootvard(dir, {"--foreground", "--store", store});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "bootvard: " + store +
                         ": line 3, column 37 (byte 56): syntax error while parsing object key - "
                         "unexpected '}'; expected string literal\n");
    EXPECT_EQ(read_text(store), text);
}

TEST(Bootvard, StoreOfTheWrongShapeStopsItNamingTheValue) {
    TempDir dir;
    std::string store = dir.file("store.json");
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
    const std::string rt = dir.file("rt");
    ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(rt.c_str(), 0755), 0);
    const char *had = std::getenv("MTS_RUNTIME_DIR");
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

}  // namespace
