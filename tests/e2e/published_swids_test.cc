// The software identifiers that bootvard publishes beside its queue's socket
// and the info library reads in its clients: a synchronous URI lookup
// answered from them without a second exchange, every change of the store
// seen by the next lookup, and a file that is missing, refused or withdrawn
// answered for by the service instead. Which of the two answered is told by
// bootvard's --verbose log, which has a line for every identifier request.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bootvar.h>
#include <bvinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "common/swids/format.h"
#include "common/swids/layout.h"
#include "tests/e2e/bootvard_fixture.h"
#include "tests/service/second_user.h"

namespace e2e {
namespace {

const char kStore[] = R"({"variables": {
  "BOOT": {"swid": "bootimg-1", "uris": {"0": "flash0:/img-a.bin"}},
  "EMPTY": {}}})";

// What a fetch of `name` gives: the identifier, or the status and the
// library's reason.
std::string swid_of(const char *name) {
    bvinfo_fetch_by_name(name, 1);
    uint32_t status = 0;
    const char *swid = bvinfo_swid_get(&status);
    if (status == 0) return swid ? swid : "(no text)";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", status);
    return std::string(hex) + ": " + bvinfo_error_text();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The presence test of BOOT, selector 0, as libbootvar sends it.
Bytes is_set_request() {
    Bytes b(96, 0);
    const uint8_t hdr[] = {0x0A, 0x1B, 0x2C, 0x3D, 0, 1, 0, 16, 0, 0, 0, 80, 0, 0, 0, 0,
                           0,    2,    0,    72,   0, 0, 0, 0, 'B', 'O', 'O', 'T'};
    std::memcpy(b.data(), hdr, sizeof hdr);
    return b;
}

// A file of published identifiers of the test's own, for `swids` (name,
// identifier), laid out as bootvard lays them out.
std::vector<uint8_t> published(const std::vector<std::pair<std::string, std::string>> &swids) {
    bvstore::Store s;
    for (const auto &[name, swid] : swids) s.variables[name].swid = swid;
    auto snapshot = bvstore::Snapshot::of(s);
    EXPECT_TRUE(std::holds_alternative<bvstore::Snapshot>(snapshot));
    return bvswids::lay_out(std::get<bvstore::Snapshot>(snapshot), 1);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes, mode_t mode = 0600) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

class PublishedSwids : public Bootvard {
  protected:
    void SetUp() override {
        Bootvard::SetUp();
        write_store(kStore);
        swids_ = rt_ + "/" + bvswids::kFileName;
    }
    bool start_verbose(std::vector<std::string> options = {}) {
        options.push_back("--verbose");
        return start(options);
    }
    // The identifier requests that bootvard answered or dropped so far:
    // each has one line, of --verbose or of the fault that dropped it.
    size_t asked() const { return count_of(log(), "request of opcode 2791, type"); }
    bool published_now() const {
        struct stat st;
        return ::lstat(swids_.c_str(), &st) == 0;
    }
    // Any request that bootvard answers, so that it looks at its store and
    // what it publishes.
    void any_request() { ASSERT_TRUE(ask(MTS_OPC_BOOTVAR, is_set_request()).has_value()); }
    // Puts a file of the test's own in the place of bootvard's: one whose
    // identifiers differ from the store's, so that an answer tells which
    // of the two gave it.
    void replace_published(const std::vector<uint8_t> &bytes, mode_t mode = 0600) {
        const std::string next = file("next.swids");
        write_bytes(next, bytes, mode);
        ASSERT_EQ(::rename(next.c_str(), swids_.c_str()), 0);
    }

    std::string swids_;
};

TEST_F(PublishedSwids, AnswerTheLookupsAfterTheFirstAnswerWithoutAsking) {
    ASSERT_TRUE(start_verbose());
    ASSERT_EQ(bootvarlib_init(client_), 0);
    char uri[256], swid[256];
    ASSERT_EQ(bootvar_get_uri("BOOT", 0, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_STREQ(swid, "bootimg-1");
    // Published before the first answer: the lookup after it did not ask.
    EXPECT_TRUE(published_now());
    EXPECT_EQ(asked(), 0u) << log();
    // What the service would have answered, found or not.
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(swid_of("EMPTY"), "");
    EXPECT_EQ(swid_of("NOSUCH"), "0x40470002: bootvard at node 0xFE000000 SAP 80 does not know the variable");
    EXPECT_EQ(bvinfo_fetch_by_name("NOSUCH", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(swid_of("not a name"), "0x40470004: bootvard at node 0xFE000000 SAP 80 refused the name");
    EXPECT_EQ(swid_of(std::string(64, 'N').c_str()), "0x40470004: bootvard at node 0xFE000000 SAP 80 refused the name");
    EXPECT_EQ(asked(), 0u) << log();
}

TEST_F(PublishedSwids, AStoreEditedBetweenTwoCallsGivesTheSecondTheNewIdentifier) {
    ASSERT_TRUE(start_verbose());
    ASSERT_EQ(bootvarlib_init(client_), 0);
    char uri[256], swid[256];
    ASSERT_EQ(bootvar_get_uri("BOOT", 0, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
    EXPECT_STREQ(swid, "bootimg-1");
    // Held open, the first file keeps its inode, which no later file can
    // then take.
    const int first_fd = ::open(swids_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first_fd, 0);
    struct stat first;
    ASSERT_EQ(::fstat(first_fd, &first), 0);
    for (const char *next : {"bootimg-2", "bootimg-30", "bootimg-4"}) {
        write_store(std::string(R"({"variables": {"BOOT": {"swid": ")") + next +
                    R"(", "uris": {"0": "flash0:/img-b.bin"}}}})");
        ASSERT_EQ(bootvar_get_uri("BOOT", 0, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC), BOOTVAR_OK);
        EXPECT_STREQ(uri, "flash0:/img-b.bin");
        EXPECT_STREQ(swid, next);
        EXPECT_EQ(swid_of("EMPTY"), "0x40470002: bootvard at node 0xFE000000 SAP 80 does not know the variable");
    }
    // Each change a new file, renamed into place; no lookup asked.
    struct stat now;
    ASSERT_EQ(::stat(swids_.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, first.st_ino);
    ::close(first_fd);
    EXPECT_EQ(asked(), 0u) << log();
}

TEST_F(PublishedSwids, RemovedTheServiceIsAsked) {
    ASSERT_TRUE(start_verbose());
    any_request();
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 0u);
    ASSERT_EQ(::unlink(swids_.c_str()), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(swid_of("NOSUCH"), "0x40470002: bootvard at node 0xFE000000 SAP 80 does not know the variable");
    EXPECT_EQ(asked(), 2u) << log();
}

// What a file put at the name is made of or how it is put there, and
// whether the library takes it.
struct Placed {
    const char *what;
    std::function<void(const std::string &name, std::vector<uint8_t> bytes, const std::string &scratch)> put;
    bool trusted;
};

void put_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const std::string &scratch,
               mode_t mode = 0600) {
    write_bytes(scratch, bytes, mode);
    ASSERT_EQ(::rename(scratch.c_str(), name.c_str()), 0);
}

// The header's field at `offset` set to `value`.
std::vector<uint8_t> with_word(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

const std::vector<Placed> &placements() {
    static const std::vector<Placed> cases = {
        {"as bootvard lays it out, mode 0600", [](auto n, auto b, auto s) { put_bytes(n, b, s); }, true},
        {"readable by its group and everyone (0644)", [](auto n, auto b, auto s) { put_bytes(n, b, s, 0644); }, true},
        {"truncated to half", [](auto n, auto b, auto s) { b.resize(b.size() / 2); put_bytes(n, b, s); }, false},
        {"truncated by a byte", [](auto n, auto b, auto s) { b.pop_back(); put_bytes(n, b, s); }, false},
        {"cut inside its header", [](auto n, auto b, auto s) { b.resize(20); put_bytes(n, b, s); }, false},
        {"empty", [](auto n, auto, auto s) { put_bytes(n, {}, s); }, false},
        {"longer than its header says", [](auto n, auto b, auto s) { b.push_back(0); put_bytes(n, b, s); }, false},
        {"another magic", [](auto n, auto b, auto s) { b[0] = 'X'; put_bytes(n, b, s); }, false},
        {"another version",
         [](auto n, auto b, auto s) { put_bytes(n, with_word(b, offsetof(bvswids::Header, version), 2), s); }, false},
        {"a count beyond its size",
         [](auto n, auto b, auto s) { put_bytes(n, with_word(b, offsetof(bvswids::Header, count), 1000000), s); },
         false},
        {"a count that wraps in 32 bits",
         [](auto n, auto b, auto s) { put_bytes(n, with_word(b, offsetof(bvswids::Header, count), 0x40000000u), s); },
         false},
        {"an entry's name outside the text",
         [](auto n, auto b, auto s) { put_bytes(n, with_word(b, bvswids::kHeaderSize, 0xFFFFFFF0u), s); }, false},
        {"an identifier with a NUL inside",
         [](auto n, auto b, auto s) {
             bvswids::Header h;
             std::memcpy(&h, b.data(), sizeof h);
             b[h.text_offset + 4 + 3] = 0;  // after "BOOT", inside its identifier
             put_bytes(n, b, s);
         },
         false},
        {"writable by its group (0660)", [](auto n, auto b, auto s) { put_bytes(n, b, s, 0660); }, false},
        {"writable by everyone (0606)", [](auto n, auto b, auto s) { put_bytes(n, b, s, 0606); }, false},
        {"a symbolic link to a good copy",
         [](auto n, auto b, auto s) {
             write_bytes(s, b);
             ASSERT_EQ(::symlink(s.c_str(), n.c_str()), 0);
         },
         false},
        {"a second name of a good copy",
         [](auto n, auto b, auto s) {
             write_bytes(s, b);
             ASSERT_EQ(::link(s.c_str(), n.c_str()), 0);
         },
         false},
        {"a FIFO", [](auto n, auto, auto) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, false},
        {"a folder", [](auto n, auto, auto) { ASSERT_EQ(::mkdir(n.c_str(), 0700), 0); }, false},
    };
    return cases;
}

TEST_F(PublishedSwids, OnlyAFileOfTheRuntimeDirectorysRulesIsTrustedElseTheServiceIsAsked) {
    ASSERT_TRUE(start_verbose());
    any_request();
    const auto bytes = published({{"BOOT", "from-the-file"}});
    size_t asked_before = asked();
    for (const Placed &c : placements()) {
        SCOPED_TRACE(c.what);
        ::unlink(swids_.c_str());
        ::rmdir(swids_.c_str());
        ::unlink(file("scratch").c_str());
        c.put(swids_, bytes, file("scratch"));
        // Asked twice: a refused file stays refused while it is there.
        EXPECT_EQ(swid_of("BOOT"), c.trusted ? "from-the-file" : "bootimg-1");
        EXPECT_EQ(swid_of("BOOT"), c.trusted ? "from-the-file" : "bootimg-1");
        EXPECT_EQ(asked(), asked_before + (c.trusted ? 0 : 2)) << log();
        asked_before = asked();
    }
}

TEST_F(PublishedSwids, AFileOfAnotherUserIsRefused) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    ASSERT_TRUE(start_verbose());
    any_request();
    replace_published(published({{"BOOT", "from-the-file"}}));
    EXPECT_EQ(swid_of("BOOT"), "from-the-file");
    // The same file, given to another user in place.
    ASSERT_EQ(::chown(swids_.c_str(), other.uid(), other.gid()), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 1u) << log();
}

TEST_F(PublishedSwids, ARefusalIsNamedWhenNothingElseAnswers) {
    const std::string good = file("good.swids");
    write_bytes(good, published({{"BOOT", "from-the-file"}}));
    ASSERT_EQ(::symlink(good.c_str(), swids_.c_str()), 0);
    const std::string missing = file("missing.json");
    ::setenv("BOOTVAR_STORE", missing.c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"),
              "0x40470003: " + swids_ + ", the identifiers that bootvard published, is refused: it is a "
              "symbolic link; asked bootvard at node 0xFE000000 SAP 80: not reachable (No such file or "
              "directory); read " + missing + ": cannot read: No such file or directory; start bootvard "
              "with the same MTS_RUNTIME_DIR, or set BOOTVAR_STORE to its store file");
}

TEST_F(PublishedSwids, TenThousandVariablesAreAllFoundInAFileOfBoundedSize) {
    constexpr int kCount = 10000;
    std::string text = R"({"variables": {)";
    std::vector<std::string> names, swids;
    uint64_t texts = 0;
    for (int i = 0; i < kCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "V%05d", i);
        names.emplace_back(name);
        // Identifiers of every length from 0 to 255.
        swids.push_back(std::string(static_cast<size_t>(i % 256), static_cast<char>('a' + i % 26)));
        texts += names.back().size() + swids.back().size();
        text += (i ? ", \"" : "\"") + names.back() + R"(": {"swid": ")" + swids.back() + R"("})";
    }
    write_store(text + "}}");
    ASSERT_TRUE(start_verbose());
    any_request();
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(swid_of(names[static_cast<size_t>(i)].c_str()), swids[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(swid_of("V10000"), "0x40470002: bootvard at node 0xFE000000 SAP 80 does not know the variable");
    EXPECT_EQ(asked(), 0u);
    struct stat st;
    ASSERT_EQ(::stat(swids_.c_str(), &st), 0);
    // A header, an entry per variable and their texts: nothing more.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), bvswids::file_size(kCount, texts));
    EXPECT_LE(static_cast<uint64_t>(st.st_size),
              bvswids::kHeaderSize + uint64_t{kCount} * (bvswids::kEntrySize + bvswids::kNameMax + bvswids::kSwidMax));
}

TEST_F(PublishedSwids, ReadableByTheServicesUserAloneAndGoneWhenItStops) {
    ASSERT_TRUE(start_verbose());
    any_request();
    struct stat st;
    ASSERT_EQ(::lstat(swids_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(published_now());
}

TEST_F(PublishedSwids, AFileLeftByAServiceThatDiedIsRemovedWhenTheNextOneServes) {
    write_bytes(swids_, published({{"BOOT", "left-behind"}}));
    ASSERT_TRUE(start_verbose());
    EXPECT_FALSE(published_now());
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_TRUE(published_now());
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 1u) << log();
}

TEST_F(PublishedSwids, WithdrawnWhileFaultsHitTheLookupRequest) {
    const std::string control = file("control.json");
    ASSERT_TRUE(start_verbose({"--control", control}));
    any_request();
    EXPECT_TRUE(published_now());
    write_file(control, R"({"opcode": 2791, "drop": true})");
    any_request();
    EXPECT_FALSE(published_now());
    // Asked, not answered: the store file answers.
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(count_of(log(), "fault: not answering a request of opcode 2791"), 1u) << log();
    // Faults of other requests leave it be; none at all neither.
    write_file(control, R"({"opcode": 2777, "drop": true})");
    ASSERT_TRUE(ask(MTS_OPC_AUTOCOPY_STATUS, {}).has_value());
    EXPECT_TRUE(published_now());
    write_file(control, R"({"delay_ms": 1, "opcode": 2791})");
    any_request();
    EXPECT_FALSE(published_now());
    ::unlink(control.c_str());
    any_request();
    EXPECT_TRUE(published_now());
}

TEST_F(PublishedSwids, WithdrawnWhileTheTrafficIsCapturedSoThatTheCaptureHoldsEveryLookup) {
    ASSERT_TRUE(start_verbose({"--capture", file("capture.pcap")}));
    any_request();
    EXPECT_FALSE(published_now());
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 1u) << log();
}

// Under --replay a lookup is answered as the capture recorded it, which a
// file of the store's identifiers would pass by.
TEST_F(PublishedSwids, NotPublishedWhileACaptureIsReplayed) {
    const std::string capture = file("capture.pcap");
    ASSERT_TRUE(start_verbose({"--capture", capture}));
    any_request();
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    ASSERT_EQ(stop(), 0);
    ASSERT_TRUE(start_verbose({"--replay", capture}));
    any_request();
    EXPECT_FALSE(published_now());
    const size_t before = asked();
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), before + 1) << log();
}

TEST_F(PublishedSwids, WithdrawnWhileAMonitorWatches) {
    ASSERT_TRUE(start_verbose());
    any_request();
    ASSERT_TRUE(published_now());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/fe000000.80.monitor", rt_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    char hello[64];
    ASSERT_GT(::recv(fd, hello, sizeof hello, 0), 0);  // attached
    any_request();
    EXPECT_FALSE(published_now());
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 1u) << log();
    ::close(fd);
    for (int i = 0; i < 100 && count_of(log(), "monitor of uid") < 2; ++i) ::usleep(10000);
    any_request();
    EXPECT_TRUE(published_now());
}

TEST_F(PublishedSwids, AProcessWhoseTransportCapturesAsksForEveryIdentifier) {
    ASSERT_TRUE(start_verbose());
    any_request();
    ::setenv("MTS_CAPTURE", file("client.pcap").c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    ::unsetenv("MTS_CAPTURE");
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 1u) << log();
}

TEST_F(PublishedSwids, AnotherRuntimeDirectoryIsFollowed) {
    ASSERT_TRUE(start_verbose());
    any_request();
    replace_published(published({{"BOOT", "from-the-file"}}));
    EXPECT_EQ(swid_of("BOOT"), "from-the-file");
    // Where no service runs and nothing is published, the store file
    // answers.
    const std::string other = file("other-rt");
    ::setenv("MTS_RUNTIME_DIR", other.c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    ::setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
    EXPECT_EQ(swid_of("BOOT"), "from-the-file");
    EXPECT_EQ(asked(), 0u) << log();
}

TEST_F(PublishedSwids, AForkedChildAsksOnAQueueOfItsOwnAndItsParentStillIs) {
    ASSERT_TRUE(start_verbose());
    any_request();
    ASSERT_EQ(::unlink(swids_.c_str()), 0);
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");  // the parent's link, made
    const pid_t child = ::fork();
    if (child == 0) ::_exit(swid_of("BOOT") == "bootimg-1" && swid_of("BOOT") == "bootimg-1" ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(swid_of("BOOT"), "bootimg-1");
    EXPECT_EQ(asked(), 4u) << log();
}

}  // namespace
}  // namespace e2e
