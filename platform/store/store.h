// The boot-variable store: the variables that the boot-variable service
// serves and its autocopy flag, kept in one JSON file. bootvard answers its
// requests from it and rewrites it (clear-all); libbvinfo reads the software
// identifiers from it. An operator may edit the file at any time; both
// readers notice the change by the file's identity (device, inode, size,
// modification time).
//
//   {
//     "autocopy": false,
//     "variables": {
//       "BOOT": { "swid": "bootimg-17.3.1",
//                 "uris": { "0": "bootflash:/bootimg-17.3.1.bin",
//                           "3": "tftp://192.0.2.10/bootimg-17.3.1.bin" } }
//     }
//   }
//
// Both top-level keys and both keys of a variable are optional; any other
// key is a fault, so that a misspelt key is reported instead of ignored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bvstore {

inline constexpr const char *kDefaultPath = "/var/lib/bootvard/store.json";
// Environment variable that names the store file for libbvinfo and, when no
// --store option is given, for bootvard.
inline constexpr const char *kPathEnv = "BOOTVAR_STORE";

// A variable name fits the 64-byte name area of the wire with its NUL; a
// URI or software identifier fits a 256-byte text area with its NUL.
inline constexpr size_t kNameMax = 63;
inline constexpr size_t kTextMax = 255;

struct Variable {
    std::string swid;                      // software identifier; may be empty
    std::map<uint32_t, std::string> uris;  // the URI held for each selector
    bool operator==(const Variable &) const = default;
};

struct Store {
    bool autocopy = false;
    std::map<std::string, Variable> variables;  // in byte order of the names
    bool operator==(const Store &) const = default;
};

// Where and why a store text is faulty. A syntax error has a line, column
// and byte offset (all counted from 1); a well-formed text of the wrong
// shape has the JSON pointer of the offending value.
struct Fault {
    std::string what;
    size_t line = 0;
    size_t column = 0;
    size_t byte = 0;
    std::string pointer;
    // "line 3, column 7 (byte 41): <what>" or "at /variables/BOOT: <what>".
    std::string describe() const;
};

std::variant<Store, Fault> parse(std::string_view text);
std::string render(const Store &store);

// 1 to 63 characters of A-Z a-z 0-9 _ . -
bool valid_name(std::string_view name);
// A scheme (a letter, then letters, digits, + . -), a colon and the rest, in
// 1 to 255 printable characters without blanks.
bool valid_uri(std::string_view uri);
// An image name or an image URI: 1 to 255 printable characters without
// blanks.
bool valid_image(std::string_view image);
// The image a URI names: what follows its last slash or, without a slash,
// its scheme's colon. Empty for a URI that ends in a slash.
std::string_view image_of(std::string_view uri);

// The identity of a file as seen by fstat/stat; a file that does not exist
// has exists == false.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    bool operator==(const FileId &o) const;
};

FileId identify(const std::string &path);
// Reads the whole file; 0 or an errno value. `id` is the identity of exactly
// what was read.
int read_file(const std::string &path, std::string &text, FileId &id);
// Replaces the file with `text` so that a reader sees the old or the new
// contents and never a mix, whenever the writer stops: a temporary file in
// the same folder, written and synced, renamed over the file, and the folder
// synced. Keeps the file's permission bits. 0 or an errno value. A failure
// before the rename leaves the old file untouched; one in syncing the folder
// afterwards leaves the new contents in place, only not yet durable.
int write_atomic(const std::string &path, std::string_view text);

// One store file and the last good contents read from it.
class File {
  public:
    enum class Outcome { Unchanged, Loaded, Failed };

    explicit File(std::string path);

    // Reads and parses the file now. On failure the contents in memory stay
    // as they were and error() tells why, naming the file and the place.
    Outcome load();
    // load(), but only when the file's identity changed since it was last
    // looked at; a file that failed is not tried again until it changes.
    Outcome refresh();
    // Writes `store` atomically and makes it the contents in memory. Refused
    // with EBADMSG, writing nothing, while the file on disk does not parse:
    // such a file is the operator's and is left for them to fix.
    int save(const Store &store);

    const Store &store() const { return store_; }
    bool loaded() const { return loaded_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    FileId seen_;
    bool looked_ = false;
    bool loaded_ = false;
    bool disk_bad_ = false;
    Store store_;
    std::string error_;
};

}  // namespace bvstore
