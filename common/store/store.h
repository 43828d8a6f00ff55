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
//       "BOOT": { "swid": "bootimg-4.2.1",
//                 "uris": { "0": "flash0:/bootimg-4.2.1.bin",
//                           "3": "tftp://192.0.2.10/bootimg-4.2.1.bin" } }
//     }
//   }
//
// Both top-level keys and both keys of a variable are optional; any other
// key, and any key given twice, is a fault, so that a misspelt or repeated
// key is reported instead of ignored.
//
// Writers that follow the store's lock protocol never lose each other's
// edits: a writer takes flock(LOCK_EX) on the store's lock file, writes the
// new text to a temporary file beside the store's final target and renames
// it over that target before it lets the lock go. Readers take LOCK_SH. The
// lock file is the service's own (see lock_file_of), so that a user who may
// only read the store cannot hold up its writers and readers by locking the
// store file itself, which any reader can open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/store/snapshot.h"

namespace bvstore {

inline constexpr const char *kDefaultPath = "/var/lib/bootvard/store.json";
// Environment variable that names the store file for libbvinfo and, when no
// --store option is given, for bootvard.
inline constexpr const char *kPathEnv = "BOOTVAR_STORE";
// The largest store text read unless a reader is given another limit.
inline constexpr size_t kDefaultMaxSize = 16u << 20;

// A variable name fits the 64-byte name area of the wire with its NUL; a
// URI or software identifier fits a 256-byte text area with its NUL.
inline constexpr size_t kNameMax = 63;
inline constexpr size_t kTextMax = 255;

// The store as a value to edit (a tool's view of it). Readers that keep a
// store hold a Snapshot instead, which costs a fraction of this form.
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

// Where and why a JSON text is faulty. A fault of the text itself (syntax,
// a number out of range, a NUL byte) has a line, column and byte offset (all
// counted from 1); a well-formed text of the wrong shape has the JSON
// pointer of the offending value.
struct Fault {
    std::string what;
    size_t line = 0;
    size_t column = 0;
    size_t byte = 0;
    std::string pointer;
    // "line 3, column 7 (byte 41): <what>" or "at /variables/BOOT: <what>".
    std::string describe() const;
};

// Never throws: running out of memory is a fault too. Texts nest at most 64
// levels deep, and no string or number in them is longer than 4096 bytes:
// beyond that a text is a fault at the place it crosses the limit.
std::variant<Store, Fault> parse(std::string_view text);
// The text of a store, in the layout of a JSON dump indented by two.
std::string render(const Store &store);
// The text of a snapshot, in pieces handed to `out` as they are made, so
// that the whole text is never held: in the same layout, or `compact`,
// without a blank and without the keys that hold nothing (never longer than
// any text the snapshot could have been read from). A
// non-zero return of `out` ends it and is returned.
int render(const Snapshot &snapshot, bool compact, const std::function<int(std::string_view)> &out);
size_t rendered_size(const Snapshot &snapshot, bool compact);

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
// has exists == false. Equality is what tells a reader that the file
// changed; untouched() also compares the change time, which no writer can
// set back, for a writer's last look before it replaces the file.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
    bool operator==(const FileId &o) const;
    bool untouched(const FileId &o) const;
};

FileId identify(const std::string &path);
FileId identify(const struct stat &st);

// Reads the whole of a regular file of at most `max_size` bytes, opened
// without blocking (a FIFO or device at the path is refused, never waited
// on). 0, or an errno value with `why` in words: ENOENT and the like from
// the system, EINVAL for a file that is not a regular file, EFBIG for one
// larger than the limit (refused before it is read), ENOMEM. `id` is the
// identity of exactly what was read.
int read_file(const std::string &path, size_t max_size, std::string &text, FileId &id,
              std::string &why);

// Replaces the file with `text` so that a reader sees the old or the new
// contents and never a mix, whenever the writer stops, following the lock
// protocol above: a temporary file beside the final target of the path
// (through symbolic links, which stay), written and synced, given the
// target's owner, group and permission bits, renamed over the target, and
// the folder synced. 0 or an errno value. A failure before the rename
// leaves the old file untouched; one in syncing the folder afterwards leaves
// the new contents in place, only not yet durable.
int write_atomic(const std::string &path, std::string_view text);

// The lock file of the store whose final target is `target`:
// .<name of the target>.lock beside it. It belongs to the store's owner and
// group; its owner may read and write it, and so may the store's group and
// others when they may write the store (0600 for a store of mode 0644), so
// that only those who may edit the store can take its lock. It is never
// removed.
std::string lock_file_of(const std::string &target);

// Temporary files of the writers of this store are named
// .<name of the target>.bootvard-XXXXXX beside it, six letters or digits.
bool is_temporary_of(std::string_view target_name, std::string_view entry);

struct FileOptions {
    size_t max_size = kDefaultMaxSize;
    // The option that changes max_size, for the message that refuses a file
    // larger than it ("" for none).
    std::string max_size_option;
    // Take the store's lock (shared) while reading. Writing always takes it
    // (exclusive).
    bool lock = false;
    // How long to wait for a lock that another process holds, when waiting
    // at all; refresh() does not wait.
    int lock_wait_ms = 2000;
    // Asked while waiting for a lock; true ends the wait (a stop request).
    std::function<bool()> interrupted;
    // Take only a store file of root's or of this process's user (a
    // service's store): a file of another user's is neither read nor
    // written, whoever put it at the path.
    bool trusted_only = false;
};

// Whether the store at `path` lies where no one but root and this process's
// user may put files: the folder that holds the path, and the folder of each
// symbolic link on the way to the store's final target, belong to them and
// may be written by neither their group nor everyone, sticky bit or not;
// every folder above the final target's belongs to them and may be written
// by no one else unless its sticky bit is set. Else whoever may make files
// there could put a store or a lock file of theirs in the store's place
// before the service makes its own, or put a folder of theirs in the
// folder's place. True, or false with why. What cannot be looked at is left
// to the steps that use the path.
bool trusted_place(const std::string &path, std::string &why);

// What an update did to the file on disk.
struct UpdateResult {
    enum class Kind {
        kWritten,     // the new contents are in place and durable
        kNotDurable,  // in place and in use, but the folder's sync failed
        kNotWritten,  // nothing changed on disk
    };
    Kind kind = Kind::kNotWritten;
    std::string why;    // what failed, for the last two
    int rereads = 0;    // how often the file changed before the rename and was read again
};

// One store file and the last good contents read from it.
class File {
  public:
    enum class Outcome { Unchanged, Loaded, Failed };

    explicit File(std::string path, FileOptions options = {});

    // Reads and parses the file now. On failure the contents in memory stay
    // as they were and error() tells why, naming the file and the place; a
    // lock that could not be had leaves the file pending().
    Outcome load();
    // load(), but only when the file's identity changed since it was last
    // looked at; a file that failed is not tried again until it changes. A
    // file locked by a writer is not waited for: it is read by a later call.
    Outcome refresh();
    // Applies `change` to the store as it is on disk now and writes the
    // result, under the store's lock. When the file changes between the
    // reading and the rename (a writer that does not take the lock), it is
    // read again and `change` applied again, so that no edit completed
    // before the rename is lost. A file on disk that does not parse is
    // never overwritten: it is the operator's to fix, and neither is a
    // change that no reader of this file could read back (not a valid
    // store, or larger than max_size even without a blank). No change
    // (nullopt) writes nothing. The contents in memory follow what is on
    // disk.
    UpdateResult update(const std::function<std::optional<Store>(const Store &)> &change);
    // The same, with the change made on the snapshot: what the service
    // uses, so that an update holds the store no more than twice.
    UpdateResult update_contents(const std::function<std::optional<Snapshot>(const Snapshot &)> &change);
    // Removes the temporary files that writers stopped midway left beside
    // the store (see is_temporary_of): regular files of this process's user
    // only, under the store's lock so that no writer's live file goes. The
    // names removed; `why` tells what stopped it, when something did.
    std::vector<std::string> remove_leftovers(std::string &why);

    // The contents read last, as the readers hold them.
    const Snapshot &contents() const { return contents_; }
    // The same as a Store, made at the first call after each read and kept
    // until the next: for tools, not for lookups (the service never asks).
    const Store &store() const;
    bool loaded() const { return loaded_; }
    // The last look could not take the store's lock (a writer held it, or a
    // stop ended the wait) and read nothing: what the writer writes is for a
    // later look to read, whatever the file's identity says by then.
    bool pending() const { return pending_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

  private:
    // A change to the contents: the new ones, or none, with `why` when it
    // is refused.
    using Edit = std::function<std::optional<Snapshot>(const Snapshot &, std::string &why)>;

    Outcome load(int wait_ms);
    UpdateResult rewrite(const Edit &edit);
    int refused(const struct stat *opened, std::string &why) const;
    // Parses `text`, read from the file whose identity is `id`, into the
    // contents in memory, and frees it; a text the same as the one they came
    // from is not parsed again. False with error() (and `fault`, the fault
    // alone) on a fault.
    bool take(std::string &text, const FileId &id, std::string *fault = nullptr);
    void adopt(Snapshot contents, const FileId &id);

    std::string path_;
    FileOptions options_;
    FileId seen_;
    bool looked_ = false;
    bool loaded_ = false;
    bool pending_ = false;
    Snapshot contents_;
    mutable std::optional<Store> as_store_;
    // What the contents in memory were parsed from: its length and hash.
    size_t text_size_ = 0;
    uint64_t text_hash_ = 0;
    std::string error_;
};

}  // namespace bvstore
