// The capture that --replay names, read with bootvarctl decode's own reader
// of capture files, so that every build can replay what any build recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "common/capture/capture_file.h"
#include "common/store/store.h"
#include "service/replay.h"

namespace bvd {

namespace {

using bvdecode::CaptureFile;

// What is read of the file at once; the buffer grows beyond it only for a
// record or block that is larger, up to the largest block there is.
constexpr size_t kChunk = size_t{256} << 10;
constexpr size_t kMaxBuffer = CaptureFile::kMaxBlock + kChunk;

std::string said(const std::string &path, const std::string &what) {
    return "--replay " + path + ": " + what;
}

using Each = std::function<bool(const bvdecode::Record &, std::string &why)>;

// Hands every record of the first `size` bytes of the file behind `fd` to
// `each`, in order, reading a piece at a time: what the capture holds is
// never held whole. False, with why, when the bytes are no whole capture of
// MTS messages or `each` refuses a record.
bool each_record(int fd, off_t size, const std::string &path, const Each &each, std::string &why) {
    std::vector<uint8_t> buffer(kChunk);
    size_t begin = 0, end = 0;  // what is read and not yet taken
    off_t at = 0;               // where the next read starts
    CaptureFile file;
    for (;;) {
        size_t used = 0;
        bvdecode::Record record;
        const std::span<const uint8_t> rest(buffer.data() + begin, end - begin);
        const CaptureFile::Step step = file.next(rest, used, record);
        if (step == CaptureFile::Step::record) {
            std::string refused;
            if (!each(record, refused)) {
                why = said(path, refused);
                return false;
            }
            begin += used;
            continue;
        }
        if (step == CaptureFile::Step::fault) {
            switch (file.fault()) {
            case CaptureFile::Fault::not_a_capture:
                why = said(path, "cannot read it as a capture: " + file.what());
                break;
            case CaptureFile::Fault::other_linktype:
                why = said(path, file.what());
                break;
            default:
                why = said(path, "the capture cannot be read: " + file.what());
                break;
            }
            return false;
        }
        begin += used;
        if (at == size) break;
        // Nothing whole in what is there: the rest to the front, and more.
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == buffer.size()) {
            if (buffer.size() >= kMaxBuffer) {
                why = said(path, "the capture cannot be read: a record larger than any capture holds");
                return false;
            }
            buffer.resize(std::min(buffer.size() * 2, kMaxBuffer));
        }
        const size_t room = std::min(buffer.size() - end, static_cast<size_t>(size - at));
        const ssize_t n = ::pread(fd, buffer.data() + end, room, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = said(path, n < 0 ? std::string("cannot read: ") + std::strerror(errno)
                                   : "the capture changed while it was read: it is shorter now");
            return false;
        }
        end += static_cast<size_t>(n);
        at += n;
    }
    if (!file.started()) {
        why = said(path, "cannot read it as a capture: the file is too short for a capture's header");
        return false;
    }
    // A capture cut short is refused whole: a session replayed in part
    // would answer otherwise than the one recorded, unnoticed.
    if (end > begin) {
        why = said(path, "the capture ends inside a record (" + std::to_string(end - begin) +
                             " bytes after the last whole one)");
        return false;
    }
    return true;
}

}  // namespace

bool load_recording(const std::string &path, Recording &out, std::string &why, uint64_t max_size) {
    // O_NONBLOCK: a FIFO or a device at the path is refused, never waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = said(path, std::string("cannot read: ") + std::strerror(errno));
        return false;
    }
    struct stat st, after;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = said(path, "cannot read: not a regular file");
    if (ok && static_cast<uint64_t>(st.st_size) > max_size) {
        why = said(path, "too large: " + std::to_string(st.st_size) + " bytes, more than the " +
                             std::to_string(max_size) + " of the largest capture that bootvard replays");
        ok = false;
    }
    // Twice over the same bytes: which requests have an answer, then those
    // requests and their answers.
    ok = ok && each_record(fd, st.st_size, path,
                           [&](const bvdecode::Record &r, std::string &refused) {
                               return out.survey(r.bytes, r.orig_len, r.time.sec, r.time.usec, refused);
                           },
                           why);
    ok = ok && each_record(fd, st.st_size, path,
                           [&](const bvdecode::Record &r, std::string &refused) {
                               return out.add(r.bytes, r.orig_len, r.time.sec, r.time.usec, refused);
                           },
                           why);
    // Both passes must have read the same records.
    if (ok && (::fstat(fd, &after) != 0 || !(bvstore::identify(st) == bvstore::identify(after)))) {
        why = said(path, "the capture changed while it was read; replay one that is no longer written");
        ok = false;
    }
    ::close(fd);
    if (ok) out.finish();
    return ok;
}

}  // namespace bvd
