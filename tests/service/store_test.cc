// The store file: its form, the place of every fault, atomic replacement
// and reloading.
#include "common/store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/service/fifo_valve.h"
#include "tests/service/held_lock.h"
#include "tests/service/second_user.h"
#include "tests/service/temp_dir.h"

namespace {

using bvstore::Fault;
using bvstore::File;
using bvstore::Store;

Store parsed(const std::string &text) {
    auto r = bvstore::parse(text);
    if (auto *f = std::get_if<Fault>(&r)) ADD_FAILURE() << f->describe();
    return std::holds_alternative<Store>(r) ? std::get<Store>(r) : Store{};
}

Fault fault_of(const std::string &text) {
    auto r = bvstore::parse(text);
    EXPECT_TRUE(std::holds_alternative<Fault>(r)) << "parsed: " << text;
    return std::holds_alternative<Fault>(r) ? std::get<Fault>(r) : Fault{};
}

TEST(StoreText, SampleStoreParses) {
    Store s = parsed(read_text(BVSVC_SAMPLE_STORE));
    EXPECT_FALSE(s.autocopy);
    ASSERT_EQ(s.variables.count("BOOT"), 1u);
    EXPECT_EQ(s.variables["BOOT"].swid, "bootimg-4.2.1");
    EXPECT_EQ(s.variables["BOOT"].uris[0], "flash0:/bootimg-4.2.1.bin");
    EXPECT_EQ(s.variables["BOOT"].uris[3], "tftp://192.0.2.10/images/bootimg-4.2.1.bin");
    EXPECT_TRUE(s.variables["RECOVERY"].uris.empty());
}

TEST(StoreText, KeysAreOptional) {
    EXPECT_EQ(parsed("{}"), Store{});
    Store s = parsed(R"({"variables": {"BOOT": {}}})");
    EXPECT_EQ(s.variables.at("BOOT"), bvstore::Variable{});
}

TEST(StoreText, RenderedStoreParsesBackToItself) {
    Store s;
    s.autocopy = true;
    s.variables["BOOT"] = {"bootimg-1", {{0, "flash0:/a.bin"}, {4294967295u, "tftp://h/b.bin"}, {10, "x:y"}}};
    s.variables["EMPTY"] = {};
    EXPECT_EQ(parsed(bvstore::render(s)), s);
}

// Faults of the text itself, each one fault with its line, column and byte,
// never an exception: syntax, and what a lenient reader lets through or
// cannot represent (a NUL byte and whatever follows it, a number beyond any
// double).
struct TextCase {
    std::string text;
    size_t line, column, byte;
    const char *what;  // null: any words
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.text); }

class TextFault : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFault, IsOneFaultWithItsPlace) {
    const TextCase &c = GetParam();
    Fault f = fault_of(c.text);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
    EXPECT_EQ(f.byte, c.byte);
    if (c.what)
        EXPECT_EQ(f.what, c.what);
    else
        EXPECT_FALSE(f.what.empty());
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Store, TextFault,
    ::testing::Values(
        TextCase{"", 1, 1, 1, nullptr}, TextCase{"{} x", 1, 4, 4, nullptr}, TextCase{"\n\n  @", 3, 3, 5, nullptr},
        TextCase{"{\n\"variables\": {\n  \"BOOT\": {\"uris\": {\"0\": \"a:b\",}}}}", 3, 32, 49, nullptr},
        TextCase{"{\"autocopy\": true", 1, 18, 18, nullptr},
        TextCase{"{\"variables\": {\"B\": {}}}\0{\"broken"s, 1, 25, 25, "a NUL byte, which no JSON text holds"},
        TextCase{"{\"variables\": {}}\n\0"s, 2, 1, 19, "a NUL byte, which no JSON text holds"},
        TextCase{"{\"variables\": {\"B\0\": {}}}"s, 1, 18, 18, "a NUL byte, which no JSON text holds"},
        TextCase{R"({"variables": {}, "note": 1e400})", 1, 27, 27, "number overflow parsing '1e400'"},
        TextCase{"{\n  \"autocopy\": -1e999\n}", 2, 15, 17, "number overflow parsing '-1e999'"},
        TextCase{R"({"variables": {}} {"variables": {}})", 1, 19, 19,
                 "syntax error while parsing value - unexpected '{'; expected end of input"},
        // What no store holds, and would cost a reader many times the
        // text: deep nesting, a string or number of thousands of bytes.
        TextCase{std::string(65, '['), 1, 65, 65, "more than 64 levels of nesting"},
        TextCase{R"({"variables": {"A": {"swid": ")" + std::string(5000, 'x') + R"("}}})", 1, 30, 30,
                 "a string of more than 4096 bytes, longer than any this text holds"},
        TextCase{R"({"autocopy": )" + std::string(5000, '1') + "}", 1, 14, 14,
                 "a number of more than 4096 characters, longer than any this text holds"},
        // A fault before the limit comes first.
        TextCase{R"({"autocopy": tru, "x": ")" + std::string(5000, 'x') + R"("})", 1, 17, 17, nullptr}),
    [](const auto &i) { return "case" + std::to_string(i.index); });

TEST(StoreText, SyntaxFaultIsDescribedWithItsPlace) {
    EXPECT_EQ(fault_of("{} x").describe(),
              "line 1, column 4 (byte 4): syntax error while parsing value - invalid literal; "
              "last read: '{} x'; expected end of input");
}

struct ShapeCase {
    std::string text;
    std::string pointer;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.text; }

class ShapeFault : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeFault, NamesTheValueByItsPointer) {
    Fault f = fault_of(GetParam().text);
    EXPECT_EQ(f.line, 0u);
    EXPECT_EQ(f.pointer, GetParam().pointer);
}

const std::string kLongUri = "a:" + std::string(254, 'b');
const std::string kLongUriStore = R"({"variables": {"BOOT": {"uris": {"0": ")" + kLongUri + R"("}}}})";
const std::string kName64Store = R"({"variables": {")" + std::string(64, 'N') + R"(": {}}})";

INSTANTIATE_TEST_SUITE_P(
    Store, ShapeFault,
    ::testing::Values(ShapeCase{"[]", ""}, ShapeCase{R"({"autocopy": 1})", "/autocopy"},
                      ShapeCase{R"({"variables": []})", "/variables"},
                      ShapeCase{R"({"extra/key~": 1})", "/extra~1key~0"},
                      ShapeCase{R"({"variables": {"BO OT": {}}})", "/variables/BO OT"},
                      ShapeCase{kName64Store, "/variables/" + std::string(64, 'N')},
                      ShapeCase{R"({"variables": {"BOOT": []}})", "/variables/BOOT"},
                      ShapeCase{R"({"variables": {"BOOT": {"swid": 5}}})", "/variables/BOOT/swid"},
                      ShapeCase{R"({"variables": {"BOOT": {"colour": "red"}}})", "/variables/BOOT/colour"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": []}}})", "/variables/BOOT/uris"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {"-1": "a:b"}}}})", "/variables/BOOT/uris/-1"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {"4294967296": "a:b"}}}})",
                                "/variables/BOOT/uris/4294967296"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {"0": "no-scheme"}}}})", "/variables/BOOT/uris/0"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {"0": 7}}}})", "/variables/BOOT/uris/0"},
                      ShapeCase{kLongUriStore, "/variables/BOOT/uris/0"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": [1]}}})", "/variables/BOOT/uris"},
                      ShapeCase{R"({"variables": {"BOOT": {"swid": "a\u0000b"}}})", "/variables/BOOT/swid"},
                      // A key given twice: the later one is the fault.
                      ShapeCase{R"({"autocopy": true, "autocopy": false})", "/autocopy"},
                      ShapeCase{R"({"variables": {}, "variables": {"B": {}}})", "/variables"},
                      ShapeCase{R"({"variables": {"BOOT": {}, "B": {}, "BOOT": {}}})", "/variables/BOOT"},
                      ShapeCase{R"({"variables": {"BOOT": {"swid": "a", "swid": "b"}}})", "/variables/BOOT/swid"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {}, "uris": {}}}})", "/variables/BOOT/uris"},
                      ShapeCase{R"({"variables": {"BOOT": {"uris": {"7": "a:b", "007": "a:c"}}}})",
                                "/variables/BOOT/uris/007"},
                      // Of two keys given twice, the earlier; and a key given
                      // twice before a value of the wrong shape.
                      ShapeCase{R"({"variables": {"B": {"uris": {"1": "a:b", "01": "a:b"}}, "A": {}, "A": {}}})",
                                "/variables/B/uris/01"},
                      ShapeCase{R"({"variables": {"A": {}, "B": {}, "A": {"uris": {"1": "a:b", "01": "a:b"}}}})",
                                "/variables/A"},
                      ShapeCase{R"({"variables": {"A": {"uris": {"2": "a:b", "1": "a:b", "02": "a:b"}}, "B": 7}})",
                                "/variables/A/uris/02"},
                      ShapeCase{R"({"variables": {"A": {}, "A": {}, "B": {"uris": {"1": "bad"}}}})", "/variables/A"},
                      ShapeCase{std::string(64, '[') + std::string(64, ']'), ""}),
    [](const auto &i) { return "case" + std::to_string(i.index); });

TEST(StoreText, ShapeFaultIsDescribedWithItsPointer) {
    EXPECT_EQ(fault_of(R"({"variables": {"BOOT": {"uris": {"x": "a:b"}}}})").describe(),
              "at /variables/BOOT/uris/x: a selector is a decimal number from 0 to 4294967295");
}

TEST(StoreText, DuplicateKeyIsDescribedWithItsPointer) {
    EXPECT_EQ(fault_of(R"({"variables": {"BOOT": {}, "BOOT": {"uris": {"0": "a:b"}}}})").describe(),
              "at /variables/BOOT: given twice (each key may appear once)");
}

// A fault of the text wins over one of shape before it: a truncated file
// is told as truncated.
TEST(StoreText, FaultOfTheTextComesBeforeOneOfShape) {
    Fault f = fault_of(R"({"variables": [], "autocopy": tr)");
    EXPECT_EQ(f.line, 1u);
    EXPECT_EQ(f.pointer, "");
}

TEST(StoreText, LimitsAreThoseOfTheWireAreas) {
    EXPECT_TRUE(bvstore::valid_name(std::string(63, 'N')));
    EXPECT_FALSE(bvstore::valid_name(std::string(64, 'N')));
    EXPECT_TRUE(bvstore::valid_uri("a:" + std::string(253, 'b')));
    EXPECT_FALSE(bvstore::valid_uri("a:" + std::string(254, 'b')));
}

TEST(StoreText, ImageOfAUri) {
    EXPECT_EQ(bvstore::image_of("tftp://h/dir/img.bin"), "img.bin");
    EXPECT_EQ(bvstore::image_of("flash0:img.bin"), "img.bin");
    EXPECT_EQ(bvstore::image_of("flash0:/"), "");
}

// ---- the snapshot ----------------------------------------------------

// How many URIs of `store` name `image`, and the first variable (in name
// order) that holds one, by a walk over every URI.
std::pair<uint32_t, std::string> walked(const Store &store, std::string_view image) {
    uint32_t count = 0;
    std::string first;
    for (const auto &[name, var] : store.variables)
        for (const auto &[selector, uri] : var.uris) {
            if (uri != image && bvstore::image_of(uri) != image) continue;
            if (count++ == 0) first = name;
        }
    return {count, first};
}

// The image index answers as a walk over every URI would: a URI names the
// image at its end and names itself, whichever variable and selector hold
// it; and a lookup looks at a few entries of the index, however many URIs
// the store holds.
TEST(Snapshot, ImageIndexAnswersAsAWalkOverEveryUri) {
    Store s;
    s.variables["C"] = {"", {{0, "flash0:img.bin"}, {7, "tftp://192.0.2.1/img.bin"}}};
    s.variables["B"] = {"", {{1, "tftp://192.0.2.1/img.bin"}, {2, "a:dir/"}}};
    s.variables["A"] = {"", {{0, "tftp://192.0.2.1/flash0:img.bin"}}};
    s.variables["D"] = {"", {{5, "flash1:/other.bin"}, {6, "flash0:img.bin"}}};
    constexpr int kFiller = 3000;
    for (int i = 0; i < kFiller; ++i) {
        std::string name = "F", uri = "flash0:/f";
        name += std::to_string(i);
        uri += std::to_string(i % 1000);
        uri += ".bin";
        s.variables[name] = {"", {{0, uri}}};
    }
    auto read = bvstore::Snapshot::of(s);
    ASSERT_TRUE(std::holds_alternative<bvstore::Snapshot>(read));
    const bvstore::Snapshot &snap = std::get<bvstore::Snapshot>(read);
    const size_t uris = 7 + kFiller;
    const size_t most = 2 * (static_cast<size_t>(std::bit_width(2 * uris)) + 1);
    for (const char *image : {"img.bin", "flash0:img.bin", "tftp://192.0.2.1/img.bin", "other.bin", "flash1:/other.bin",
                              "f7.bin", "flash0:/f999.bin", "dir/", "a:dir/", "nothing.bin", "i", "flash0:/f1000.bin"}) {
        SCOPED_TRACE(image);
        const auto found = snap.image(image);
        const auto [count, first] = walked(s, image);
        EXPECT_EQ(found.count, count);
        EXPECT_EQ(found.first, first);
        EXPECT_LE(found.compared, most);
    }
    EXPECT_EQ(snap.image("img.bin").count, 4u);  // all that end in it, but A's, whose image is flash0:img.bin
    EXPECT_EQ(snap.image("flash0:img.bin").count, 3u);  // itself twice, and the image of A's URI
    EXPECT_EQ(snap.image("flash0:img.bin").first, "A");
}

// ---- the file --------------------------------------------------------

const char kStoreA[] = R"({"variables": {"BOOT": {"swid": "a", "uris": {"0": "flash0:a.bin"}}}})";
const char kStoreB[] = R"({"autocopy": true, "variables": {"BOOT": {"swid": "b", "uris": {"1": "flash0:b.bin"}}}})";

// The names in a folder, in order.
std::vector<std::string> names(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Sets a file's modification time, so that a change is seen whatever the
// clock's granularity.
void touch(const std::string &path, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST(StoreFile, LoadFailureNamesTheFileAndThePlace) {
    TempDir dir;
    std::string path = dir.file("store.json");
    write_text(path, "{\n  \"autocopy\": tru\n}\n");
    File f(path);
    EXPECT_EQ(f.load(), File::Outcome::Failed);
    EXPECT_FALSE(f.loaded());
    EXPECT_EQ(f.error(), path + ": line 2, column 18 (byte 20): syntax error while parsing value - "
                                "invalid literal; last read: '\"autocopy\": tru<U+000A>'");
}

TEST(StoreFile, MissingFileFailsToLoad) {
    TempDir dir;
    File f(dir.file("none.json"));
    EXPECT_EQ(f.load(), File::Outcome::Failed);
    EXPECT_EQ(f.error(), dir.file("none.json") + ": cannot read: No such file or directory");
}

TEST(StoreFile, RefreshReloadsOnlyAChangedFile) {
    TempDir dir;
    std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    touch(path, 1000);
    File f(path);
    ASSERT_EQ(f.refresh(), File::Outcome::Loaded);
    EXPECT_EQ(f.store(), parsed(kStoreA));
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged);

    write_text(path, kStoreB);
    touch(path, 2000);
    EXPECT_EQ(f.refresh(), File::Outcome::Loaded);
    EXPECT_EQ(f.store(), parsed(kStoreB));
}

TEST(StoreFile, BrokenFileKeepsTheOldContentsAndIsNeverOverwritten) {
    TempDir dir;
    std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    File f(path);
    ASSERT_EQ(f.load(), File::Outcome::Loaded);

    const std::string broken = "{\"variables\": {\"BOOT\": ";
    write_text(path, broken);
    touch(path, 3000);
    EXPECT_EQ(f.refresh(), File::Outcome::Failed);
    EXPECT_EQ(f.store(), parsed(kStoreA));
    EXPECT_NE(f.error().find(path + ": line 1"), std::string::npos) << f.error();
    // Not tried again until it changes.
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged);

    auto to = [](const char *text) { return [=](const Store &) { return std::optional(parsed(text)); }; };
    EXPECT_EQ(f.update(to(kStoreB)).kind, bvstore::UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(read_text(path), broken);
    EXPECT_EQ(f.store(), parsed(kStoreA));

    write_text(path, kStoreB);
    touch(path, 4000);
    EXPECT_EQ(f.refresh(), File::Outcome::Loaded);
    EXPECT_EQ(f.update(to(kStoreA)).kind, bvstore::UpdateResult::Kind::kWritten);
    EXPECT_EQ(parsed(read_text(path)), parsed(kStoreA));
    // Its own write is no change to reload.
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged);
}

TEST(StoreFile, ForcedLoadRereadsAnUnchangedFile) {
    TempDir dir;
    std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    touch(path, 1000);
    File f(path);
    ASSERT_EQ(f.load(), File::Outcome::Loaded);
    // Same size, same time: only a forced load sees it.
    std::string same_size = kStoreA;
    same_size.replace(same_size.find("\"a\""), 3, "\"z\"");
    write_text(path, same_size);
    touch(path, 1000);
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged);
    EXPECT_EQ(f.load(), File::Outcome::Loaded);
    EXPECT_EQ(f.store().variables.at("BOOT").swid, "z");
}

TEST(AtomicWrite, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(bvstore::write_atomic(path, kStoreB), 0);
    EXPECT_EQ(read_text(path), kStoreB);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Beside it only its lock file, which the group, who may not write the
    // store, may not open either.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".store.json.lock", "store.json"}));
    ASSERT_EQ(::stat(dir.file(".store.json.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicWrite, FailureLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    std::string target = dir.file("store.json");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);  // rename onto a folder fails
    EXPECT_NE(bvstore::write_atomic(target, kStoreA), 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(bvstore::write_atomic(dir.file("no/such/folder.json"), kStoreA), ENOENT);
}

// A reader sees the old or the new store, whole, while a writer replaces
// it, and so does the reader after a writer killed at any point.
TEST(AtomicWrite, WriterKilledAnywhereLeavesOneWholeStore) {
    TempDir dir;
    std::string path = dir.file("store.json");
    // Two stores of very different sizes, so that a torn file cannot parse
    // as either.
    Store small = parsed(kStoreA);
    Store large;
    for (int i = 0; i < 400; ++i)
        large.variables["VAR" + std::to_string(i)] = {"swid-" + std::to_string(i),
                                                      {{0, "flash0:image-" + std::to_string(i) + ".bin"}}};
    const std::string texts[2] = {bvstore::render(small), bvstore::render(large)};
    ASSERT_EQ(bvstore::write_atomic(path, texts[0]), 0);

    for (int round = 0; round < 4; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(done[0]);
            for (unsigned i = 0;; ++i) {
                if (bvstore::write_atomic(path, texts[i % 2]) != 0) ::_exit(3);
                if (::write(done[1], "x", 1) != 1) ::_exit(4);
            }
        }
        ::close(done[1]);
        // While it writes, every read sees one whole store. After a number
        // of saves that depends on the round, stop it wherever it is.
        char c;
        for (int i = 0; i < 5 + 7 * round; ++i) {
            ASSERT_EQ(::read(done[0], &c, 1), 1);
            Store seen = parsed(read_text(path));
            EXPECT_TRUE(seen == small || seen == large) << "read " << i << " of round " << round;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(done[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << status;

        Store now = parsed(read_text(path));
        EXPECT_TRUE(now == small || now == large) << "round " << round;
    }
}

// ---- what is read, and how it is replaced ------------------------------

namespace files {

using bvstore::UpdateResult;

// The store with every URI removed, as clear-all makes it.
std::optional<Store> cleared(const Store &s) {
    Store c = s;
    for (auto &[name, v] : c.variables) v.uris.clear();
    return c;
}

// A whole store in a file of its own, for an editor to rename into place.
std::string write_temp(const TempDir &dir, const Store &s) {
    const std::string path = dir.file("edit.json");
    write_text(path, bvstore::render(s));
    return path;
}


TEST(StoreRead, OnlyRegularFilesAreReadAndNothingIsWaitedOn) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.json");
    FifoValve valve(fifo);
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0755), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "cannot read: not a regular file (a FIFO)"},
        {dir.file("folder.json"), "cannot read: not a regular file (a directory)"},
        {"/dev/null", "cannot read: not a regular file (a character device)"},
    };
    for (const auto &[path, why] : cases) {
        File f(path);
        EXPECT_EQ(f.load(), File::Outcome::Failed) << path;
        EXPECT_EQ(f.error(), path + ": " + why);
    }
}

TEST(StoreRead, FileAboveTheLimitIsRefusedBeforeItIsRead) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    bvstore::FileOptions small;
    small.max_size = sizeof kStoreA - 2;
    small.max_size_option = "--max-store-size";
    File f(path, small);
    EXPECT_EQ(f.load(), File::Outcome::Failed);
    EXPECT_EQ(f.error(), path + ": too large: " + std::to_string(sizeof kStoreA - 1) +
                             " bytes, more than the limit of " + std::to_string(small.max_size) +
                             " bytes (--max-store-size sets it)");
    small.max_size = sizeof kStoreA - 1;
    EXPECT_EQ(File(path, small).load(), File::Outcome::Loaded);
    // The default limit: a file one byte above 16 MiB is refused unread.
    ASSERT_EQ(::truncate(path.c_str(), (16 << 20) + 1), 0);
    File big(path);
    EXPECT_EQ(big.load(), File::Outcome::Failed);
    EXPECT_NE(big.error().find("too large: 16777217 bytes, more than the limit of 16777216 bytes"),
              std::string::npos) << big.error();
}

// A store given through symbolic links is replaced where it lies: the
// links stay as they were, and the file keeps its owner, group and mode.
TEST(StoreUpdate, WritesThroughLinksKeepingOwnerGroupAndMode) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string target = dir.file("real/store.json");
    const std::string link = dir.file("link.json"), chain = dir.file("chain.json");
    ASSERT_EQ(::symlink("real/store.json", link.c_str()), 0);
    ASSERT_EQ(::symlink("link.json", chain.c_str()), 0);
    // Another owner can only be set up, and kept, with the privilege to.
    const bool root = ::geteuid() == 0;
    const uid_t uid = root ? 4321 : ::geteuid();
    const gid_t gid = root ? 4322 : ::getegid();
    for (const std::string &path : {target, link, chain}) {
        write_text(target, kStoreA);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
        }
        File f(path);
        ASSERT_EQ(f.load(), File::Outcome::Loaded);
        UpdateResult r = f.update(cleared);
        EXPECT_EQ(r.kind, UpdateResult::Kind::kWritten) << path << ": " << r.why;
        EXPECT_EQ(parsed(read_text(target)), *cleared(parsed(kStoreA))) << path;
        EXPECT_EQ(std::filesystem::read_symlink(link), "real/store.json");
        EXPECT_EQ(std::filesystem::read_symlink(chain), "link.json");
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"chain.json", "link.json", "real"}))
            << "no temporary file beside the links";
        EXPECT_EQ(names(dir.file("real")), (std::vector<std::string>{".store.json.lock", "store.json"}))
            << "no temporary file beside the target";
        // The lock file beside the target belongs to the store's owner and
        // group, whoever made it.
        ASSERT_EQ(::stat(dir.file("real/.store.json.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// A writer that does not take the lock edits the store after it was read
// and before the rename: the update notices, reads it again and applies
// the change to the edit, which is not lost.
TEST(StoreUpdate, EditMadeBeforeTheRenameIsReadAgainAndKept) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    const Store edit = parsed(R"({"variables": {"EDIT": {"swid": "e-1", "uris": {"2": "flash0:e.bin"}}}})");
    const std::pair<const char *, std::function<void()>> editors[] = {
        {"renamed over", [&] { std::filesystem::rename(write_temp(dir, edit), path); }},
        {"written in place", [&] { write_text(path, bvstore::render(edit)); }},
    };
    for (const auto &editor : editors) {
        const char *how = editor.first;
        write_text(path, kStoreA);
        File f(path);
        ASSERT_EQ(f.load(), File::Outcome::Loaded);
        int calls = 0;
        UpdateResult r = f.update([&](const Store &now) {
            if (calls++ == 0) editor.second();
            return cleared(now);
        });
        EXPECT_EQ(r.kind, UpdateResult::Kind::kWritten) << how << ": " << r.why;
        EXPECT_EQ(r.rereads, 1) << how;
        EXPECT_EQ(calls, 2) << how;
        EXPECT_EQ(parsed(read_text(path)), *cleared(edit)) << how;
        EXPECT_EQ(f.store(), *cleared(edit)) << how;
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".store.json.lock", "store.json"}))
            << how << ": a temporary file left";
    }
}

// What an update writes reads back with the limit it was read with:
// readable when that fits, else without a blank. A change that fits in no
// layout, or that no store text could hold, is not written.
TEST(StoreUpdate, WhatIsWrittenReadsBackWithinTheLimit) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    // Written without a blank: the readable layout takes twice the bytes.
    std::string text = "{\"variables\":{";
    for (int i = 0; i < 2000; ++i) text += (i ? ",\"V" : "\"V") + std::to_string(i) + "\":{\"uris\":{\"0\":\"a:b\"}}";
    text += "}}";
    write_text(path, text);
    bvstore::FileOptions options;
    options.max_size = text.size();
    options.max_size_option = "--max-store-size";
    File f(path, options);
    ASSERT_EQ(f.load(), File::Outcome::Loaded);
    UpdateResult r = f.update(cleared);
    ASSERT_EQ(r.kind, UpdateResult::Kind::kWritten) << r.why;
    const std::string written = read_text(path);
    EXPECT_LE(written.size(), text.size());
    EXPECT_EQ(written.find_first_of(" \n"), std::string::npos) << "written without a blank";
    EXPECT_EQ(parsed(written), *cleared(parsed(text)));
    EXPECT_EQ(File(path, options).load(), File::Outcome::Loaded);
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged) << "its own write is no change to reload";

    auto adding = [](const std::string &name, int count = 1) {
        return [=](const Store &now) {
            Store next = now;
            for (int i = 0; i < count; ++i)
                next.variables[name + (i ? std::to_string(i) : "")] = {"identifier", {{1, "flash0:x.bin"}}};
            return std::optional(next);
        };
    };
    r = f.update(adding("ADDED", 1000));
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(r.why.rfind("the new store would be ", 0), 0u) << r.why;
    EXPECT_TRUE(r.why.ends_with(" bytes, more than the limit of " + std::to_string(text.size()) +
                                " bytes (--max-store-size sets it)"))
        << r.why;
    r = f.update(adding("NOT A NAME"));
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(r.why, "the new store is not one the file can hold (at /variables/NOT A NAME: not a valid variable "
                     "name (1 to 63 of A-Z a-z 0-9 _ . -))");
    EXPECT_TRUE(read_text(path) == written);

    // With room, the readable layout again.
    File roomy(path);
    r = roomy.update(adding("V0"));
    ASSERT_EQ(r.kind, UpdateResult::Kind::kWritten) << r.why;
    EXPECT_EQ(read_text(path).rfind("{\n  \"autocopy\": false,\n  \"variables\": {\n    \"V0\": {", 0), 0u);
}

// The lock: an update waits for a writer that holds it, up to its limit,
// and then changes nothing.
TEST(StoreUpdate, WaitsForTheLockAndGivesUpAfterItsLimit) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    bvstore::FileOptions options;
    options.lock = true;
    options.lock_wait_ms = 50;
    File f(path, options);
    ASSERT_EQ(f.load(), File::Outcome::Loaded);
    HeldLock held(path);
    UpdateResult r = f.update(cleared);
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(r.why, "locked by another process for more than 50 ms");
    EXPECT_EQ(read_text(path), kStoreA);
    // A reader does not wait at all: it reads once the writer is done.
    write_text(path, kStoreB);
    touch(path, 5000);
    EXPECT_EQ(f.refresh(), File::Outcome::Unchanged);
    EXPECT_EQ(f.store(), parsed(kStoreA));
    held.release();
    EXPECT_EQ(f.refresh(), File::Outcome::Loaded);
    EXPECT_EQ(f.store(), parsed(kStoreB));
    EXPECT_EQ(f.update(cleared).kind, UpdateResult::Kind::kWritten);
}

// Reading the store gives no hold on its lock: a user who may only read
// the store can take no lock that a writer or a reader of the service waits
// for, neither through the store nor through the lock file.
TEST(StoreLock, UserWhoMayOnlyReadTheStoreCannotHoldItsLock) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    bvstore::FileOptions options;
    options.lock = true;
    options.lock_wait_ms = 50;
    File f(path, options);
    ASSERT_EQ(f.load(), File::Outcome::Loaded);

    int said[2], done[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string lock_file = dir.file(".store.json.lock");
    const pid_t pid = other.start([&] {
        ::close(said[0]);
        ::close(done[1]);
        const int store = ::open(path.c_str(), O_RDONLY);
        if (store < 0 || ::flock(store, LOCK_EX) != 0) return 1;
        const int lock = ::open(lock_file.c_str(), O_RDONLY);
        const char verdict = lock < 0 && errno == EACCES ? 'y' : 'n';
        if (::write(said[1], &verdict, 1) != 1) return 2;
        char c;
        return ::read(done[0], &c, 1) == 0 ? 0 : 3;  // holds its locks until the test is done
    });
    ::close(said[1]);
    ::close(done[0]);
    char verdict = 0;
    ASSERT_EQ(::read(said[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y') << "the other user could open the lock file";

    UpdateResult r = f.update(cleared);
    EXPECT_EQ(r.kind, UpdateResult::Kind::kWritten) << r.why;
    write_text(path, kStoreB);
    EXPECT_EQ(f.load(), File::Outcome::Loaded) << f.error();
    EXPECT_EQ(f.store(), parsed(kStoreB));
    ::close(done[1]);
    ::close(said[0]);
    EXPECT_EQ(SecondUser::finish(pid), 0);
}

// Those who may write the store may take its lock, and no one else: the
// lock file's mode follows the store's each time it is taken.
TEST(StoreLock, LockFileFollowsWhoMayWriteTheStore) {
    TempDir dir;
    const std::string path = dir.file("store.json"), lock = dir.file(".store.json.lock");
    write_text(path, kStoreA);
    File f(path);
    for (const auto &[store_mode, lock_mode] : {std::pair{0664u, 0660u}, {0644u, 0600u}, {0666u, 0666u}, {0400u, 0600u}}) {
        ASSERT_EQ(::chmod(path.c_str(), store_mode), 0);
        UpdateResult r = f.update(cleared);
        EXPECT_EQ(r.kind, UpdateResult::Kind::kWritten) << r.why;
        struct stat st;
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, lock_mode) << std::oct << store_mode;
    }
}

// The lock file is opened by privileged programs: nothing planted at its
// path stands in for it. A link is not followed, a FIFO not waited on, and
// a file with a second name not taken (nor its mode changed); the store is
// neither written nor read, and what was planted stays as it was.
TEST(StoreLock, NothingPlantedAtTheLockFilesPathIsTaken) {
    TempDir dir;
    const std::string path = dir.file("store.json"), lock = dir.file(".store.json.lock");
    const std::string victim = dir.file("victim");
    std::optional<FifoValve> valve;
    const std::tuple<const char *, std::function<void()>, std::string> cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0); },
         " is a symbolic link of uid 0: remove it"},
        {"a FIFO", [&] { valve.emplace(lock); }, " is not a regular file (a FIFO of uid 0): remove it"},
        {"another file's second name", [&] { ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0); },
         " has 2 names (another file of uid 0 is linked there): remove it"},
    };
    for (const auto &[what, plant, why] : cases) {
        SCOPED_TRACE(what);
        write_text(path, kStoreA);
        write_text(victim, "victim");
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
        plant();
        bvstore::FileOptions options;
        options.lock = true;
        File f(path, options);
        EXPECT_EQ(f.load(), File::Outcome::Failed);
        EXPECT_EQ(f.error(), path + ": the store's lock file " + lock + why);
        UpdateResult r = f.update(cleared);
        EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
        EXPECT_EQ(r.why, "the store's lock file " + lock + why);
        EXPECT_EQ(read_text(path), kStoreA);
        EXPECT_EQ(read_text(victim), "victim");
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        valve.reset();
        ASSERT_EQ(::unlink(lock.c_str()), 0);
    }
}

// A lock file that another user made (where the folder let them) is not
// taken: its owner could hold it for ever.
TEST(StoreLock, AnotherUsersLockFileIsNotTaken) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    TempDir dir;
    const std::string path = dir.file("store.json"), lock = dir.file(".store.json.lock");
    write_text(path, kStoreA);
    write_text(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), other.uid(), other.gid()), 0);
    File f(path);
    UpdateResult r = f.update(cleared);
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(r.why, "the store's lock file " + lock + " belongs to uid " + std::to_string(other.uid()) +
                         ", not to the store's owner (uid 0): remove it");
    EXPECT_EQ(read_text(path), kStoreA);
}

// Where others may make files beside the store, another user may plant
// anything at the lock file's path before its owner makes it: a file, a
// FIFO or a link of hers. None is taken, written or followed, and the
// refusal says whose it is, to remove it and why it could be there.
TEST(StoreLock, WhatAnotherUserPlantsAtTheLockFilesPathIsRefusedSayingWhoseAndWhatToDo) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("store.json"), lock = dir.file(".store.json.lock");
    const std::string victim = dir.file("victim");
    write_text(path, kStoreA);
    write_text(victim, "root's\n");
    const std::string uid = std::to_string(other.uid());
    const std::string advice = ": remove it; others may make files in " + dir.path() +
                               ", which everyone may write (its sticky bit keeps out renames, not new "
                               "files): keep the store in a folder that only its owner may write";
    const std::tuple<const char *, std::function<int()>, std::string> cases[] = {
        {"a file", [&] { return ::close(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)); },
         " belongs to uid " + uid + ", not to the store's owner (uid 0)"},
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0666); }, " is not a regular file (a FIFO of uid " + uid + ")"},
        {"a link", [&] { return ::symlink(victim.c_str(), lock.c_str()); }, " is a symbolic link of uid " + uid},
    };
    for (const auto &[what, plant, why] : cases) {
        SCOPED_TRACE(what);
        ASSERT_EQ(SecondUser::finish(other.start(plant)), 0);
        File f(path);
        UpdateResult r = f.update(cleared);
        EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
        EXPECT_EQ(r.why, "the store's lock file " + lock + why + advice);
        EXPECT_EQ(read_text(path), kStoreA);
        EXPECT_EQ(read_text(victim), "root's\n");
        ASSERT_EQ(::unlink(lock.c_str()), 0);
    }
}

// A service takes only a store of root's or of its own user: one of
// another user's is neither read, at start or later, nor written, and no
// lock file is made beside it; the contents read before stay.
TEST(StoreFile, AServiceTakesNoStoreOfAnotherUser) {
    SecondUser other;
    if (!other.available()) GTEST_SKIP() << other.why_not();
    TempDir dir;
    const std::string path = dir.file("store.json"), lock = dir.file(".store.json.lock");
    bvstore::FileOptions options;
    options.lock = true;
    options.trusted_only = true;
    const std::string refused = path + ": it belongs to uid " + std::to_string(other.uid()) +
                                ", not to root: a file of another user's is not taken for the store; "
                                "give it to root, or keep the store elsewhere";
    write_text(path, kStoreA);
    ASSERT_EQ(::chown(path.c_str(), other.uid(), other.gid()), 0);
    File theirs(path, options);
    EXPECT_EQ(theirs.load(), File::Outcome::Failed);
    EXPECT_EQ(theirs.error(), refused);
    UpdateResult r = theirs.update(cleared);
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(path + ": " + r.why, refused);
    struct stat st;
    EXPECT_NE(::lstat(lock.c_str(), &st), 0) << "a lock file was made beside it";
    EXPECT_EQ(read_text(path), kStoreA);

    // Root's store, read; then it becomes hers.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    File ours(path, options);
    ASSERT_EQ(ours.load(), File::Outcome::Loaded) << ours.error();
    write_text(path, kStoreB);
    ASSERT_EQ(::chown(path.c_str(), other.uid(), other.gid()), 0);
    touch(path, 3000);
    EXPECT_EQ(ours.refresh(), File::Outcome::Failed);
    EXPECT_EQ(ours.error(), refused);
    EXPECT_EQ(ours.store(), parsed(kStoreA));
    // Without the option (an operator's tool), the store is whoever's it is.
    File tool(path);
    EXPECT_EQ(tool.load(), File::Outcome::Loaded) << tool.error();
}

// Where a service's store may lie: in a folder in which no one but root
// and its user may make files, reached through links that lie in such
// folders, below folders that no one else may rename entries in.
TEST(StorePlace, OnlyAFolderWhereNoOneElseMayMakeFilesHoldsAServicesStore) {
    TempDir dir;
    const bool root = ::geteuid() == 0;
    const std::string only = root ? "root" : "root or uid " + std::to_string(::geteuid());
    struct Case {
        const char *what;
        mode_t mode;        // of the folder that holds the store
        uid_t owner;        // of that folder, when root can give it
        std::string fault;  // what the text says of it, "" when it is taken
    };
    const Case cases[] = {
        {"private", 0700, 0, ""},
        {"readable by all", 0755, 0, ""},
        {"its group may write", 0775, 0, "its group may write"},
        {"everyone may write", 0777, 0, "everyone may write"},
        {"sticky", 01777, 0, "everyone may write (its sticky bit keeps out renames, not new files)"},
        {"of another user", 0755, 4321, "belongs to uid 4321"},
    };
    int n = 0;
    for (const Case &c : cases) {
        if (c.owner != 0 && !root) continue;
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(std::to_string(n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        }
        const std::string store = folder + "/store.json";
        std::string why;
        EXPECT_EQ(bvstore::trusted_place(store, why), c.fault.empty()) << why;
        if (!c.fault.empty()) {
            EXPECT_EQ(why, store + " lies in " + folder + ", which " + c.fault +
                               ": another user could put a store or a lock file of theirs there; keep "
                               "the store in a folder that only " + only + " may write");
        }
    }
    // A link to a store in a good folder, itself in a shared one; a link in
    // a good folder to a store in a shared one.
    const std::string good = dir.file("0"), shared = dir.file("4");
    ASSERT_EQ(::symlink((good + "/store.json").c_str(), (shared + "/link.json").c_str()), 0);
    ASSERT_EQ(::symlink("../4/store.json", (good + "/link.json").c_str()), 0);
    std::string why;
    EXPECT_FALSE(bvstore::trusted_place(shared + "/link.json", why));
    EXPECT_EQ(why.rfind(shared + "/link.json lies in " + shared + ", which everyone may write", 0), 0u) << why;
    EXPECT_FALSE(bvstore::trusted_place(good + "/link.json", why));
    EXPECT_EQ(why.rfind(good + "/../4/store.json lies in " + good + "/../4, which everyone may write", 0), 0u)
        << why;
    // A good folder reached through a link that lies in a folder everyone
    // may write: others may swap the link for one to a folder of theirs.
    // Under a sticky bit they may not.
    const std::string everyones = dir.file("3");
    ASSERT_EQ(::symlink("../0", (everyones + "/d").c_str()), 0);
    EXPECT_FALSE(bvstore::trusted_place(everyones + "/d/store.json", why));
    EXPECT_EQ(why.rfind("the store's folder " + everyones + "/d lies below " + everyones +
                            ", which everyone may write, without the sticky bit",
                        0),
              0u)
        << why;
    ASSERT_EQ(::symlink("../0", (shared + "/d").c_str()), 0);
    EXPECT_TRUE(bvstore::trusted_place(shared + "/d/store.json", why)) << why;
    // A folder above that others may rename entries in, and one whose
    // sticky bit keeps them from it.
    const std::string above = dir.file("above"), below = above + "/state";
    ASSERT_EQ(::mkdir(above.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
    EXPECT_FALSE(bvstore::trusted_place(below + "/store.json", why));
    EXPECT_EQ(why, "the store's folder " + below + " lies below " + above +
                       ", which everyone may write, without the sticky bit: another user could put a "
                       "folder of theirs in its place; every folder above the store's must belong to " +
                       only + " and be writable by no one else, unless its sticky bit is set");
    ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
    EXPECT_TRUE(bvstore::trusted_place(below + "/store.json", why)) << why;
}

TEST(StoreUpdate, StopRequestEndsTheWaitForTheLock) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    bvstore::FileOptions options;
    options.lock_wait_ms = 600000;
    int asked = 0;
    options.interrupted = [&] { return ++asked == 3; };
    File f(path, options);
    HeldLock held(path);
    UpdateResult r = f.update(cleared);
    held.release();
    EXPECT_EQ(r.kind, UpdateResult::Kind::kNotWritten);
    EXPECT_EQ(r.why, "interrupted while waiting for the store's lock");
    EXPECT_EQ(asked, 3);
}

TEST(StoreUpdate, LeftoversOfStoppedWritersAreRemovedAndNothingElse) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    write_text(path, kStoreA);
    const char *ours[] = {".store.json.bootvard-Ab3xY9", ".store.json.bootvard-000000"};
    const char *others[] = {".store.json.bootvard-Ab3xY", ".store.json.bootvard-Ab3xY9z",
                            ".store.json.Ab3xY9", ".other.json.bootvard-Ab3xY9", "store.json.bootvard-Ab3xY9",
                            ".store.json.bootvard-Ab3x.9"};
    for (const char *n : ours) write_text(dir.file(n), "{\"var");
    for (const char *n : others) write_text(dir.file(n), "kept");
    // A link or a folder of the pattern is not a leftover of a writer.
    ASSERT_EQ(::symlink("store.json", dir.file(".store.json.bootvard-LINK01").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file(".store.json.bootvard-DIR001").c_str(), 0755), 0);
    File f(path);
    std::string why;
    auto removed = f.remove_leftovers(why);
    EXPECT_EQ(why, "");
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{dir.file(ours[1]), dir.file(ours[0])}));
    for (const char *n : ours) EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
    for (const char *n : others) EXPECT_EQ(read_text(dir.file(n)), "kept") << n;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".store.json.bootvard-LINK01")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(".store.json.bootvard-DIR001")));
    EXPECT_EQ(read_text(path), kStoreA);
}

}  // namespace files

}  // namespace
