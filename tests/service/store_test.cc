// The store file: its form, the place of every fault, atomic replacement
// and reloading.
#include "store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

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
    EXPECT_EQ(s.variables["BOOT"].swid, "bootimg-17.3.1");
    EXPECT_EQ(s.variables["BOOT"].uris[0], "bootflash:/bootimg-17.3.1.bin");
    EXPECT_EQ(s.variables["BOOT"].uris[3], "tftp://192.0.2.10/images/bootimg-17.3.1.bin");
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
    s.variables["BOOT"] = {"bootimg-1", {{0, "bootflash:/a.bin"}, {4294967295u, "tftp://h/b.bin"}, {10, "x:y"}}};
    s.variables["EMPTY"] = {};
    EXPECT_EQ(parsed(bvstore::render(s)), s);
}

struct SyntaxCase {
    const char *text;
    size_t line, column, byte;
};

class SyntaxFault : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxFault, NamesLineColumnAndByte) {
    const SyntaxCase &c = GetParam();
    Fault f = fault_of(c.text);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
    EXPECT_EQ(f.byte, c.byte);
    EXPECT_FALSE(f.what.empty());
}

INSTANTIATE_TEST_SUITE_P(Store, SyntaxFault,
                         ::testing::Values(SyntaxCase{"", 1, 1, 1},
                                           SyntaxCase{"{} x", 1, 4, 4},
                                           SyntaxCase{"\n\n  @", 3, 3, 5},
                                           SyntaxCase{"{\n\"variables\": {\n  \"BOOT\": {\"uris\": {\"0\": \"a:b\",}}}}", 3, 32, 49},
                                           SyntaxCase{"{\"autocopy\": true", 1, 18, 18}));

TEST(StoreText, SyntaxFaultIsDescribedWithItsPlace) {
    EXPECT_EQ(fault_of("{} x").describe(),
              "line 1, column 4 (byte 4): syntax error while parsing value - invalid literal; "
              "last read: '{} x'; expected end of input");
}

struct ShapeCase {
    std::string text;
    std::string pointer;
};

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
                      ShapeCase{kLongUriStore, "/variables/BOOT/uris/0"}),
    [](const auto &i) { return "case" + std::to_string(i.index); });

TEST(StoreText, ShapeFaultIsDescribedWithItsPointer) {
    EXPECT_EQ(fault_of(R"({"variables": {"BOOT": {"uris": {"x": "a:b"}}}})").describe(),
              "at /variables/BOOT/uris/x: a selector is a decimal number from 0 to 4294967295");
}

TEST(StoreText, LimitsAreThoseOfTheWireAreas) {
    EXPECT_TRUE(bvstore::valid_name(std::string(63, 'N')));
    EXPECT_FALSE(bvstore::valid_name(std::string(64, 'N')));
    EXPECT_TRUE(bvstore::valid_uri("a:" + std::string(253, 'b')));
    EXPECT_FALSE(bvstore::valid_uri("a:" + std::string(254, 'b')));
}

TEST(StoreText, ImageOfAUri) {
    EXPECT_EQ(bvstore::image_of("tftp://h/dir/img.bin"), "img.bin");
    EXPECT_EQ(bvstore::image_of("flash:img.bin"), "img.bin");
    EXPECT_EQ(bvstore::image_of("bootflash:/"), "");
}

// ---- the file --------------------------------------------------------

const char kStoreA[] = R"({"variables": {"BOOT": {"swid": "a", "uris": {"0": "flash:a.bin"}}}})";
const char kStoreB[] = R"({"autocopy": true, "variables": {"BOOT": {"swid": "b", "uris": {"1": "flash:b.bin"}}}})";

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

    EXPECT_EQ(f.save(parsed(kStoreB)), EBADMSG);
    EXPECT_EQ(read_text(path), broken);
    EXPECT_EQ(f.store(), parsed(kStoreA));

    write_text(path, kStoreB);
    touch(path, 4000);
    EXPECT_EQ(f.refresh(), File::Outcome::Loaded);
    EXPECT_EQ(f.save(parsed(kStoreA)), 0);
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
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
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
                                                      {{0, "flash:image-" + std::to_string(i) + ".bin"}}};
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

}  // namespace
