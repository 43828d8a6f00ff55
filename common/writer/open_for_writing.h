// How every writer of ours opens a path that its arguments or environment
// name (a capture, a log file): so that no link and no file of another user
// can stand in for it, and without ever waiting in open().
//
// Used by libmts (MTS_CAPTURE), liborlo (ORLO_SYSLOG_FILE), bootvard
// (--capture) and bootvarctl (monitor --pcap); C-like on purpose, so that it
// fits the platform libraries, which throw nothing and allocate little.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace bvwrite {

enum class OpenAs : unsigned char {
    append,   // written after what the file holds (a log, a capture that processes share)
    replace,  // emptied once it has passed the checks (a capture of one writer's own)
};

struct Opened {
    int fd = -1;
    struct stat st {};     // of the open descriptor
    bool created = false;  // a new file, made by this open
    bool stream = false;   // a FIFO or a character device: written as a stream, not a file
};

// Room for the reason of a refusal.
constexpr size_t kWhyCap = 160;

// Opens `path` for writing, non-blocking (O_NONBLOCK, which a regular file
// does not heed):
//  - a symbolic link at the path is never followed (O_NOFOLLOW): ELOOP;
//  - a path that names nothing gets a new file of mode 0600, made by this
//    open (O_CREAT | O_EXCL), so that it is new and the writer's own even in
//    a folder where others may create files;
//  - an existing entry must be a regular file or a FIFO of the effective
//    user, or a character device of the user or of root (/dev/null): EPERM
//    for another owner, EINVAL for another kind (a block device); a regular
//    file with a second name in a folder that others may write is refused
//    too (EPERM), since anyone there may have made that name for a file that
//    is not meant to be written;
//  - a FIFO that nobody reads is refused at once (ENXIO), never waited for;
//  - `replace` empties a regular file only after these checks.
// With `read_too` a regular file is open for reading as well. 0, or an
// errno value with `why` (NUL-terminated, at most kWhyCap bytes): the
// system's text, or the rule the entry breaks.
int open_for_writing(const char *path, OpenAs how, bool read_too, Opened *out, char *why);

// Whether others than the effective user and root may add, rename or
// remove entries in a folder of this status (another owner, or write access
// for its group or for everyone). With `sticky_protects`, a folder whose
// sticky bit keeps others from renaming or removing what is not theirs
// (/tmp) counts as safe when it belongs to the user or to root.
bool others_may_change(const struct stat &folder, bool sticky_protects);

}  // namespace bvwrite
