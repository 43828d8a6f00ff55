// Publishing the store's software identifiers for the clients' info
// library: laid out, written to a temporary name under the runtime
// directory's descriptor and renamed over the published one.
#include "service/swid_snapshot.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bvinfo.h>
#include <mts.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/swids/format.h"
#include "common/swids/layout.h"
#include "service/log.h"
#include "service/tap.h"

namespace bvd {

SwidSnapshot::SwidSnapshot(const std::string &dir, std::optional<gid_t> group)
    : path_(dir + "/" + bvswids::kFileName), group_(group) {
    // Every file is made and replaced under the directory's descriptor, so
    // that the directory the transport checked is the one written, whatever
    // its path names later.
    dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) {
        note(kLogWarning, "cannot publish the software identifiers in %s: %s; clients ask for them",
             dir.c_str(), std::strerror(errno));
        failing_ = true;
        return;
    }
    ::unlinkat(dir_, bvswids::kTemporaryName, 0);
    ::unlinkat(dir_, bvswids::kFileName, 0);
}

SwidSnapshot::~SwidSnapshot() {
    withdraw();
    if (dir_ >= 0) ::close(dir_);
}

void SwidSnapshot::withdraw() {
    if (!published_) return;
    ::unlinkat(dir_, bvswids::kFileName, 0);
    published_ = false;
}

void SwidSnapshot::keep_up(const bvstore::Snapshot &contents, bool over_the_wire) {
    if (dir_ < 0) return;
    if (over_the_wire) {
        withdraw();
        tried_serial_ = 0;
        return;
    }
    if (tried_serial_ == contents.serial()) return;
    tried_serial_ = contents.serial();
    std::string why;
    if (publish(contents, why)) {
        published_ = true;
        failing_ = false;
        return;
    }
    // Identifiers older than the store served must not stay for clients
    // to read.
    ::unlinkat(dir_, bvswids::kTemporaryName, 0);
    ::unlinkat(dir_, bvswids::kFileName, 0);
    published_ = false;
    if (!failing_)
        note(kLogWarning, "cannot publish the software identifiers at %s: %s; clients ask for them",
             path_.c_str(), why.c_str());
    failing_ = true;
}

bool SwidSnapshot::publish(const bvstore::Snapshot &contents, std::string &why) {
    const std::vector<uint8_t> bytes = bvswids::lay_out(contents, publications_ + 1);
    if (bytes.empty()) {
        why = "the store's " + std::to_string(contents.size()) + " variables are more than a file of them holds";
        return false;
    }
    // A file left at the temporary name is removed first: O_EXCL with
    // O_NOFOLLOW then makes a new file of the service's own, never one
    // through a link.
    ::unlinkat(dir_, bvswids::kTemporaryName, 0);
    const int fd = ::openat(dir_, bvswids::kTemporaryName,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot make ") + bvswids::kTemporaryName + ": " + std::strerror(errno);
        return false;
    }
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    // Readable by those who may reach the queue's socket: its group's
    // members too when the service serves a group. The mode is set
    // whatever the umask.
    if (group_ && ::fchown(fd, static_cast<uid_t>(-1), *group_) != 0) {
        why = std::string("cannot give it the group served: ") + std::strerror(errno);
        return false;
    }
    if (::fchmod(fd, group_ ? 0640 : 0600) != 0) {
        why = std::string("cannot set its mode: ") + std::strerror(errno);
        return false;
    }
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot write it: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        at += static_cast<size_t>(n);
    }
    if (::renameat(dir_, bvswids::kTemporaryName, dir_, bvswids::kFileName) != 0) {
        why = std::string("cannot rename it into place: ") + std::strerror(errno);
        return false;
    }
    ++publications_;
    return true;
}

namespace {

std::unique_ptr<SwidSnapshot> g_swids;

// Faults that the software-identifier request must meet: a drop or a
// delay (status faults leave its answer alone).
bool hit_lookups(const Faults &f) {
    return f.any() && (f.drop || f.delay_ms != 0) && f.hit(BVINFO_OPC_SWID, std::nullopt);
}

}  // namespace

void swids_start(int queue, std::optional<gid_t> group) {
    char dir[PATH_MAX];
    if (mts_runtime_dir_get(queue, dir, sizeof dir) != 0) {
        note(kLogWarning, "no runtime directory to publish the software identifiers in: %s; clients ask for them",
             mts_error_text());
        return;
    }
    g_swids = std::make_unique<SwidSnapshot>(dir, group);
}

void swids_keep_up(const bvstore::Snapshot &contents, const Faults &faults, bool replaying) {
    if (!g_swids) return;
    g_swids->keep_up(contents, replaying || tap::capture_on() || tap::monitors_on() || hit_lookups(faults));
}

void swids_stop() { g_swids.reset(); }

}  // namespace bvd
