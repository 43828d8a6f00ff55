// The capture that --replay names, read with bootvarctl decode's own reader
// of capture files, so that every build can replay what any build recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/capture/capture_file.h"
#include "service/replay.h"

namespace bvd {

namespace {

// A capture larger than this is refused before it is read: the recording
// holds every request and answer of it in memory.
constexpr off_t kMaxReplaySize = off_t{1} << 30;

std::string said(const std::string &path, const std::string &what) {
    return "--replay " + path + ": " + what;
}

// The whole of a regular file, opened without blocking: a FIFO or a device
// at the path is refused, never waited on.
bool read_whole(const std::string &path, std::vector<uint8_t> &bytes, std::string &why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = said(path, std::string("cannot read: ") + std::strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = said(path, "cannot read: not a regular file");
    if (ok && st.st_size > kMaxReplaySize) {
        why = said(path, "too large: " + std::to_string(st.st_size) + " bytes, more than " +
                             std::to_string(kMaxReplaySize));
        ok = false;
    }
    uint8_t chunk[65536];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            why = said(path, std::string("cannot read: ") + std::strerror(errno));
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool load_recording(const std::string &path, Recording &out, std::string &why) {
    std::vector<uint8_t> bytes;
    if (!read_whole(path, bytes, why)) return false;
    using bvdecode::CaptureFile;
    CaptureFile file;
    std::span<const uint8_t> rest(bytes);
    for (;;) {
        size_t used = 0;
        bvdecode::Record record;
        const CaptureFile::Step step = file.next(rest, used, record);
        if (step == CaptureFile::Step::record) {
            out.add(record.bytes, record.orig_len, record.time.sec, record.time.usec);
            rest = rest.subspan(used);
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
        rest = rest.subspan(used);
        break;
    }
    if (!file.started()) {
        why = said(path, "cannot read it as a capture: the file is too short for a capture's header");
        return false;
    }
    // A capture cut short is refused whole: a session replayed in part
    // would answer otherwise than the one recorded, unnoticed.
    if (!rest.empty()) {
        why = said(path, "the capture ends inside a record (" + std::to_string(rest.size()) +
                             " bytes after the last whole one)");
        return false;
    }
    out.finish();
    return true;
}

}  // namespace bvd
