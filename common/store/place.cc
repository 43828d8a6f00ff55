// Where a service's store may lie, and whose files it takes: a store, its
// lock file and its temporary files live in one folder, so whoever may make
// files there can put a store or a lock file of theirs in their place
// before the service makes its own, and whoever may rename what is in a
// folder above can swap the whole folder for one of theirs.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/store/file_io.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

// Links followed at most on the way to the store, as the kernel does.
constexpr int kMaxLinks = 40;

bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// "root", or "root or uid 1000" for a service of another user.
std::string trusted_users() {
    const uid_t me = ::geteuid();
    return me == 0 ? "root" : "root or uid " + std::to_string(me);
}

// Why others may change a folder ("belongs to uid 1001", "everyone may
// write"), or "" when none but root and this process's user may. With
// `sticky_protects`, a sticky bit that keeps others from renaming what is
// not theirs (as /tmp's) is enough, as it is for the folders above the
// store's; the store's own folder must keep them from making files at all.
std::string folder_fault(const struct stat &st, bool sticky_protects) {
    if (!trusted_uid(st.st_uid)) return "belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (sticky_protects && sticky) return "";
    const std::string who = (st.st_mode & S_IWOTH) ? "everyone may write" : "its group may write";
    if (sticky_protects) return who + ", without the sticky bit";
    return sticky ? who + " (its sticky bit keeps out renames, not new files)" : who;
}

// The folder that holds `path` as given (the working directory's, for a
// name alone), with no link in it resolved.
std::string folder_named(const std::string &path) {
    if (path.find('/') != std::string::npos) return folder_of(path);
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

// `folder` as an absolute path, its links left as they are.
std::string absolute(const std::string &folder) {
    if (!folder.empty() && folder[0] == '/') return folder;
    char cwd[PATH_MAX];
    return (::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".")) + "/" + folder;
}

// Whether every folder above `folder` (an absolute path) keeps others from
// swapping what lies in it; else `why` says which does not.
bool above_trusted(const std::string &folder, std::string &why) {
    for (std::string above = folder; above != "/" && above.find('/') != std::string::npos;) {
        above = folder_of(above);
        struct stat st;
        if (::stat(above.c_str(), &st) != 0) return true;  // left to the steps that use it
        const std::string fault = folder_fault(st, true);
        if (!fault.empty()) {
            why = "the store's folder " + folder + " lies below " + above + ", which " + fault +
                  ": another user could put a folder of theirs in its place; every folder above the "
                  "store's must belong to " + trusted_users() +
                  " and be writable by no one else, unless its sticky bit is set";
            return false;
        }
    }
    return true;
}

}  // namespace

bool trusted_owner(const struct stat &st) { return trusted_uid(st.st_uid); }

std::string untrusted_owner_text(const struct stat &st) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to " + trusted_users() +
           ": a file of another user's is not taken for the store; give it to " + trusted_users() +
           ", or keep the store elsewhere";
}

std::string folder_fault_text(const std::string &folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return "";
    const std::string fault = folder_fault(st, false);
    return fault.empty() ? "" : folder + ", which " + fault;
}

bool trusted_place(const std::string &path, std::string &why) {
    // The folder of the path, and of each link on the way to the store.
    std::string name = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        const std::string folder = folder_named(name);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0) return true;  // left to the steps that use it
        const std::string fault = folder_fault(st, false);
        if (!fault.empty()) {
            why = name + " lies in " + folder + ", which " + fault +
                  ": another user could put a store or a lock file of theirs there; keep the store "
                  "in a folder that only " + trusted_users() + " may write";
            return false;
        }
        // The folders above it as named: one that others may write could
        // hold a link on the way (a folder named in the path that is a link)
        // that they swap for one to a folder of theirs.
        if (!above_trusted(absolute(folder), why)) return false;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        name = target[0] == '/' ? std::string(target) : folder + "/" + target;
    }
    // The folders above the one that holds the store's final target.
    char *real = ::realpath(folder_named(name).c_str(), nullptr);
    if (!real) return true;
    const std::string folder(real);
    std::free(real);
    return above_trusted(folder, why);
}

}  // namespace bvstore
