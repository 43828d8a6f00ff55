// The capture that --replay names, read with libpcap as bootvarctl decode
// reads one.
#include "replay.h"

#ifdef BOOTVAR_HAVE_PCAP

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mts_capture.h"

namespace bvd {

namespace {

std::string said(const std::string &path, const std::string &what) {
    return "--replay " + path + ": " + what;
}

}  // namespace

bool load_recording(const std::string &path, Recording &out, std::string &why) {
    // Opened without blocking and read only when it is a regular file: a
    // FIFO or a device at the path is refused, never waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = said(path, std::string("cannot read: ") + std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = said(path, "cannot read: not a regular file");
        ::close(fd);
        return false;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f) {
        why = said(path, std::string("cannot read: ") + std::strerror(errno));
        ::close(fd);
        return false;
    }
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_fopen_offline(f, err);
    if (!p) {
        std::fclose(f);
        why = said(path, std::string("cannot read it as a capture: ") + err);
        return false;
    }
    bool ok = true;
    if (pcap_datalink(p) != static_cast<int>(MTS_CAPTURE_LINKTYPE)) {
        why = said(path, "a capture of link type " + std::to_string(pcap_datalink(p)) +
                             ", not of MTS messages (147)");
        ok = false;
    }
    while (ok) {
        struct pcap_pkthdr *h = nullptr;
        const u_char *data = nullptr;
        const int rc = pcap_next_ex(p, &h, &data);
        if (rc == 1) {
            out.add({data, h->caplen}, h->len, static_cast<int64_t>(h->ts.tv_sec),
                    static_cast<uint32_t>(h->ts.tv_usec));
            continue;
        }
        if (rc != PCAP_ERROR_BREAK) {
            // A capture cut short is refused whole: a session replayed in
            // part would answer otherwise than the one recorded, unnoticed.
            why = said(path, std::string("the capture ends inside a record, or cannot be read (") +
                                 pcap_geterr(p) + ")");
            ok = false;
        }
        break;
    }
    pcap_close(p);  // closes the file too
    if (ok) out.finish();
    return ok;
}

}  // namespace bvd

#else  // no libpcap: nothing to read a capture with

namespace bvd {

bool load_recording(const std::string &, Recording &, std::string &why) {
    why = "--replay: this bootvard was built without libpcap and cannot read a capture";
    return false;
}

}  // namespace bvd

#endif
