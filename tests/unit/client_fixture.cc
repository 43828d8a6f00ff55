#include "tests/unit/client_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <bvinfo.h>

namespace client {

Info &Info::get() {
    static Info i;
    return i;
}

Bytes hex(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        size_t times = 1;
        // For "00*63" the count 63 is read first, then the token is cut to "00"; the even-length
        // check below therefore sees digits only.
        const size_t star = tok.find('*');
        if (star != std::string::npos) {
            times = std::stoul(tok.substr(star + 1));
            tok.resize(star);
        }
        if (tok.size() % 2) throw std::invalid_argument("odd hex token " + tok);
        Bytes one;
        for (size_t i = 0; i < tok.size(); i += 2)
            one.push_back(static_cast<uint8_t>(std::stoul(tok.substr(i, 2), nullptr, 16)));
        for (size_t t = 0; t < times; ++t) out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes rep(uint8_t b, size_t n) { return Bytes(n, b); }

// Overwrites in place and adds no NUL; the payload must already reach at + s.size().
void put_text(Bytes &p, size_t at, const std::string &s) {
    std::copy(s.begin(), s.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_be32(Bytes &p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void ClientTest::SetUp() {
    mts.reset();
    info.reset();
    setenv("SYSMGR_SERVICE_NAME", kService, 1);
    ASSERT_EQ(bootvarlib_init(kQueue), 0);
    syslog_fac_LOG_LIBBOOTVAR.level = 3;
    // Cleared last, so nothing logged during the init shows up in rendered().
    sink::clear();
}

void ClientTest::TearDown() {
    alloc::fail_next(0);
    syslog_fac_LOG_LIBBOOTVAR.level = 3;
}

// Steps are appended, so several calls script several receives in order.
void ClientTest::reply_with(Bytes bytes, int err) {
    fake::RecvStep step;
    step.reply = std::move(bytes);
    step.err = err;
    mts.recv_script.push_back(step);
}

std::vector<Kind> ClientTest::kinds() const {
    std::vector<Kind> k;
    for (const auto &e : mts.events) k.push_back(e.kind);
    return k;
}

// Lets a test list every event once and drops the kinds this build cannot record.
std::vector<Kind> ClientTest::expected(std::vector<Kind> k) {
    if (!alloc::available()) std::erase(k, Kind::Free);
    if (!fake::size_call_present()) std::erase(k, Kind::PayloadSizeGet);
    return k;
}

std::string ClientTest::mts_line(const char *direction, int code) {
    return std::string("<<%LIBBOOTVAR-3-LIB_MTS_MSG_ERR>> MTS error in ") + kService + ". " +
           direction + " direction, return code = " + std::to_string(code);
}

std::vector<std::string> ClientTest::rendered() const {
    std::vector<std::string> r;
    for (const auto &l : sink::lines()) r.push_back(l.rendered);
    return r;
}

}  // namespace client

// The info library of the test program, in place of libbvinfo.so's.
extern "C" int bvinfo_fetch_by_name(const char *name, uint32_t flags) {
    auto &i = client::Info::get();
    i.fetches.push_back({name, flags, fake::Transport::get().live().size()});
    return 0;
}

extern "C" const char *bvinfo_swid_get(uint32_t *status) {
    auto &i = client::Info::get();
    // Noted before the scripted status can overwrite the caller's word; a scripted 0 leaves that
    // word as it came.
    i.status_on_entry.push_back(*status);
    if (i.status) *status = i.status;
    if (i.err) errno = i.err;
    return i.swid;
}
