// The reply step of each synchronous operation: the transport hands back
// the fuzzer's bytes, of any size, as the reply, and may fail any of its
// calls on the way. Besides memory safety it checks that the caller's
// buffers are written only within themselves (guard bytes on both sides),
// that nothing is written when the wait fails, that a failed reply leaves
// the outputs cleared as documented, that a successful one gives the
// reply's own fields, that every message is dropped exactly once, and that
// the request stays readable until its sent message is dropped.
#include <cerrno>
#include <cstring>

#include <bootvar.h>
#include <bvinfo.h>
#include "tests/fuzz/fuzz_mts.h"
#include "tests/fuzz/input.h"

using fz::check;

namespace {

constexpr size_t kPayloadAt = BOOTVAR_MSG_HDR_LEN + BOOTVAR_TLV_HDR_LEN;
constexpr char kSwid[] = "bootimg-4.2.1";

// Plan for the two bvinfo_* functions defined below, replaced before each run. A non-zero status
// makes the identifier lookup fail; null_text makes it return null while the status stays 0.
struct InfoScript {
    uint32_t status = 0;
    bool null_text = false;
    unsigned fetches = 0;
};
InfoScript g_info;

// The order matters: reply_type derives the wire type as the value plus 1, and reply_len indexes
// its table with it. kOps must stay last, as it is the count.
enum Op { GetUri, IsSet, ChkImg, CheckVar, CheckImgUri, Query, kOps };

// The capacities exceed the largest lengths asked for, 599 and 255, so Guarded does not shorten
// them.
struct Outputs {
    fz::Guarded<600> text;  // uri_buf, name_buf or text_buf
    fz::Guarded<300> swid;
    fz::Guarded<4> word;    // is_set or value
    fz::Guarded<sizeof(bootvar_query_rec)> rec;
    Outputs(size_t text_len, size_t swid_len) : text(text_len), swid(swid_len), word(4), rec(12) {}
    // The buffer starts 32 bytes into an array that follows a size_t member, so it is aligned for
    // a uint32_t. The same holds for the record that run() casts.
    uint32_t *word_ptr() { return reinterpret_cast<uint32_t *>(word.buf()); }
    uint32_t word_value() {
        uint32_t v;
        std::memcpy(&v, word.buf(), sizeof v);
        return v;
    }
};

// Names, URIs and indexes are constants, so what varies between runs is the mode, the buffer sizes
// and what the transport and the identifier lookup do.
bootvar_result run(Op op, Outputs &o, uint32_t mode) {
    switch (op) {
    case GetUri:
        return bootvar_get_uri("BOOT", 3, o.text.buf(), static_cast<uint32_t>(o.text.len()),
                               o.swid.buf(), static_cast<uint32_t>(o.swid.len()), mode);
    case IsSet:
        return bootvar_is_set("BOOT", 3, o.word_ptr(), mode);
    case ChkImg:
        return bootvar_chk_img("bootimg.bin", o.text.buf(), static_cast<uint32_t>(o.text.len()),
                               o.word_ptr(), mode);
    case CheckVar:
        return bootvar_check_var("BOOT=tftp://h/bootimg.bin", o.text.buf(),
                                 static_cast<uint32_t>(o.text.len()), o.word_ptr(), mode, 3);
    case CheckImgUri:
        return bootvar_check_img_uri("BOOT", "tftp://h/bootimg.bin", 3, o.word_ptr(), o.text.buf(),
                                     static_cast<uint32_t>(o.text.len()), mode);
    case Query:
    default: {
        auto *rec = reinterpret_cast<bootvar_query_rec *>(o.rec.buf());
        return bootvar_query(rec, mode);
    }
    }
}

uint16_t reply_type(Op op) { return static_cast<uint16_t>(op + 1); }
size_t reply_len(Op op) {
    static constexpr size_t kL[kOps] = {336, 72, 336, 336, 584, 12};
    return kL[op];
}

// True when the reply's TLV passes validation for the operation.
bool tlv_valid(const fz::Script &s, Op op) {
    // The size test comes first so that the header reads stay inside the input; it also keeps both
    // subtractions below from wrapping.
    if (s.size < kPayloadAt || fz::be32(s.bytes + 8) < BOOTVAR_TLV_HDR_LEN) return false;
    const size_t len = fz::be16(s.bytes + 18);
    // Received bytes may exceed the stated lengths but not fall short of them. For IsSet, 96 bytes
    // with a payload_len of 80 and a TLV length of 72 pass; with a payload_len of 81 they do not.
    const bool complete = s.size - BOOTVAR_MSG_HDR_LEN >= fz::be32(s.bytes + 8) &&
                          s.size - kPayloadAt >= len;
    return complete && len != 0 && fz::be16(s.bytes + 16) == reply_type(op) &&
           fz::be32(s.bytes + 20) == 0 && len >= reply_len(op);
}

// The text of an area of the reply's payload, or null without a NUL.
const char *reply_text(const fz::Script &s, size_t at, size_t area) {
    // Needs a TLV that tlv_valid accepted, since the area is searched without comparing it with
    // the reply's size.
    const char *p = reinterpret_cast<const char *>(s.bytes + kPayloadAt + at);
    return std::memchr(p, 0, area) ? p : nullptr;
}

// The image URI check's text: the reply's, bounded by the caller's buffer
// and by its area, NUL-padded.
void check_img_text(const fz::Script &s, Outputs &o) {
    const char *src = reinterpret_cast<const char *>(s.bytes + kPayloadAt + 328);
    const size_t bound = o.text.len() < 256 ? o.text.len() : 256;
    // A text that fills the buffer gets no NUL: with a buffer of 10 and a text of 30 characters,
    // the first 10 are expected. With a buffer of 300, the 30 characters are followed by 270
    // zeros.
    const size_t n = strnlen(src, bound);
    for (size_t i = 0; i < o.text.len(); ++i)
        check(o.text.buf()[i] == (i < n ? src[i] : '\0'), "text not the reply's, bounded and padded");
}

// Outputs of a reply that the operation accepted.
void check_success(const fz::Script &s, Op op, Outputs &o) {
    // The offsets below rely on the caller having run tlv_valid first.
    const uint8_t *p = s.bytes + kPayloadAt;
    switch (op) {
    case GetUri: {
        const char *uri = reply_text(s, 64, 256);
        // The whole text must match, so a buffer too short for the URI must not come back with
        // success.
        check(uri && std::strcmp(o.text.buf(), uri) == 0, "URI not the reply's");
        const size_t n = std::strlen(kSwid);
        // kSwid has 13 characters: a buffer of 5 holds "booti" without a NUL, one of 20 gets 7
        // zeros of padding. g_info is not consulted, so with a non-empty buffer a failed or null
        // lookup must not end in BOOTVAR_OK.
        for (size_t i = 0; i < o.swid.len(); ++i)
            check(o.swid.buf()[i] == (i < n ? kSwid[i] : '\0'), "identifier not copied as bounded");
        break;
    }
    case IsSet:
        check(o.word_value() == fz::be32(p + 68), "is_set not the reply's word");
        break;
    case ChkImg:
    case CheckVar: {
        const char *name = reply_text(s, 0, 64);
        check(name && std::strcmp(o.text.buf(), name) == 0, "name not the reply's");
        check(o.word_value() == fz::be32(p + 328), "value not the reply's");
        break;
    }
    case CheckImgUri:
        check(o.word_value() == fz::be32(p + 324), "value not the reply's");
        check_img_text(s, o);
        break;
    case Query: {
        bootvar_query_rec rec;
        std::memcpy(&rec, o.rec.buf(), sizeof rec);
        uint32_t magic;
        // The magic is compared as raw bytes in the order received, while the two arguments are
        // converted from big-endian.
        std::memcpy(&magic, p, sizeof magic);
        check(rec.magic == magic && rec.arg1 == fz::be32(p + 4) && rec.arg2 == fz::be32(p + 8),
              "query record not the reply's");
        break;
    }
    default:
        break;
    }
}

// Outputs of a reply that the operation refused after the wait.
void check_refused(const fz::Script &s, Op op, Outputs &o, bool rec_same) {
    switch (op) {
    case GetUri:
        check(o.text.all_zero(), "URI buffer not cleared after a refused reply");
        break;
    case IsSet:
        check(o.word_value() == 0, "is_set not cleared after a refused reply");
        break;
    case ChkImg:
    case CheckVar:
        check(o.text.all_zero() && o.word_value() == 0, "name and value not cleared");
        break;
    case CheckImgUri: {
        check(o.word_value() == 0, "value not cleared after a refused reply");
        // The text is copied only from a TLV that holds the whole record.
        const bool has_text = s.size >= kPayloadAt && fz::be32(s.bytes + 8) >= 8 &&
                              fz::be16(s.bytes + 18) >= 584 &&
                              s.size - BOOTVAR_MSG_HDR_LEN >= fz::be32(s.bytes + 8) &&
                              s.size - kPayloadAt >= fz::be16(s.bytes + 18);
        // The TLV's type and status play no part in has_text: a failed check still hands its
        // reason to the caller as long as the record is complete.
        if (has_text) check_img_text(s, o);
        else check(o.text.untouched(), "text written from a reply without one");
        break;
    }
    case Query:
        check(rec_same, "query record written after a refused reply");
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

int bvinfo_fetch_by_name(const char *name, uint32_t flags) {
    check(flags == 1, "fetch flags not 1");
    // The name must lie in a received message that is still live, so the library has to fetch
    // before it drops the reply. memchr runs after the range is known to be inside.
    check(fz::inside_received(name, BOOTVAR_NAME_AREA) && std::memchr(name, 0, BOOTVAR_NAME_AREA),
          "fetch name not the reply's text");
    ++g_info.fetches;
    return 0;
}

const char *bvinfo_swid_get(uint32_t *status) {
    // The status word is written here on failure alone, so the caller has to clear it beforehand
    // to be able to recognise success.
    check(status && *status == 0, "identifier asked with a non-zero status word");
    if (g_info.status) {
        *status = g_info.status;
        return nullptr;
    }
    return g_info.null_text ? nullptr : kSwid;
}

// libFuzzer calls this once, before the first input, so the library's initial state is shared by
// all runs.
int LLVMFuzzerInitialize(int *, char ***) {
    bootvarlib_init(3);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    // The first five bytes steer the run: operation and mode, faults, two for the text size, one
    // for the identifier size. The rest is the reply. One byte serves several choices: 0x81 is
    // 129, and 129 % 6 = 3 picks CheckVar, while its top bit picks mode 2.
    const uint8_t b0 = in.u8();
    const Op op = static_cast<Op>(b0 % kOps);
    const uint32_t mode = b0 & 0x80 ? 2 : BOOTVAR_MODE_SYNC;
    const uint8_t faults = in.u8();
    // Faults count when the top bit is set, so half of the values leave the transport without
    // faults and let the reply reach the parsing code.
    const uint8_t f = faults & 0x80 ? faults : 0;
    const size_t text_len = in.u16() % 600;
    const size_t swid_len = in.u8();
    // The level is a global that outlives the run, so it is set for each input to keep the result
    // dependent on that input alone.
    syslog_fac_LOG_LIBBOOTVAR.level = static_cast<uint8_t>(b0 & 0x40 ? 6 : 3);

    fz::Script s;
    if (f & 0x01) {
        s.send_result = -1;
        s.send_err = ENOBUFS;
    } else if (f & 0x02) {
        // A positive result with send_fills left false: the transport creates no message, and the
        // call must count as failed.
        s.send_result = 5;
    }
    if (f & 0x04) s.token = 0;
    s.recv_steps = 1;
    const bool recv_fails = (f & 0x18) == 0x08;
    if (recv_fails) s.recv[0] = {-1, ETIMEDOUT, ETIMEDOUT};
    // Wins over the plain time-out: the first receive is interrupted and the second delivers.
    // recv_fails is false here, so the checks below expect the library to try again and get the
    // reply.
    if (f & 0x10) {
        s.recv[0] = {-1, EINTR, EINTR};
        s.recv[1] = {0, 0, 0};
        s.recv_steps = 2;
    }
    s.no_payload = (f & 0x20) != 0;
    g_info = InfoScript{};
    if (f & 0x40) {
        g_info.status = faults & 0x01 ? 0xFFFFFFFFu : 0x40470002u;
        g_info.null_text = (faults & 0x02) != 0;
        if (g_info.null_text) g_info.status = 0;
    }
    // Points into the fuzzer's input, which outlasts the run. The checks can thus compare with
    // these bytes after the transport's own copy has been freed by the drop.
    s.bytes = in.rest();
    s.size = in.rest_size();

    Outputs o(text_len, swid_len);
    // A query record is input as well as output, so it has to be filled before the call and cannot
    // be judged by untouched(). The copy in rec_before takes that role and must be made after this
    // block.
    if (op == Query) {
        bootvar_query_rec rec{};
        bootvar_query_init(&rec);
        rec.arg1 = 1;
        rec.arg2 = 2;
        std::memcpy(o.rec.buf(), &rec, sizeof rec);
    }
    auto &t = fz::transport();
    t.begin(s);
    uint8_t rec_before[sizeof(bootvar_query_rec)];
    std::memcpy(rec_before, o.rec.buf(), sizeof rec_before);

    const bootvar_result r = run(op, o, mode);

    // A waiting call without room for its returned text is refused before
    // anything is sent.
    if (mode == BOOTVAR_MODE_SYNC && text_len == 0 && (op == GetUri || op == ChkImg || op == CheckVar)) {
        // CheckImgUri is not part of this case: with a text size of 0 it is expected to send and
        // go on as usual.
        check(r == BOOTVAR_ERR_INVALID_ARG && t.sends == 0, "a zero buffer size not refused");
        check(o.text.untouched() && o.swid.untouched() && o.word.untouched(),
              "an output written by a refused call");
        t.end();
        return 0;
    }

    check(o.text.guards_intact() && o.swid.guards_intact() && o.word.guards_intact() &&
              o.rec.guards_intact(),
          "a write outside the caller's buffers");
    // mts_send counts failed attempts too, so this holds for a failing send and also rules out a
    // second try.
    check(t.sends == 1, "not exactly one send");
    const bool sent = s.send_result == 0;
    // The sent message is in slot 0 because begin() emptied the table and add() takes the first
    // free slot.
    check(!sent || t.msgs[0].drops == 1, "sent message not dropped exactly once");
    check(t.live() == 0, "a message left undropped");
    for (const auto &m : t.msgs)
        check(!m.used || m.drops == 1, "a message not dropped exactly once");

    // States when the reply should get as far as the TLV: sent, synchronous, a non-zero token, a
    // delivered payload with a full header, and a header status of 0. The size test guards the
    // read at offset 12. A 16-byte reply qualifies here but is refused later for lack of a TLV.
    const bool waited = sent && mode == BOOTVAR_MODE_SYNC && s.token != 0 && !recv_fails &&
                        !s.no_payload && s.size >= BOOTVAR_MSG_HDR_LEN &&
                        fz::be32(s.bytes + 12) == 0;
    // The query record counts as an output only from here on.
    const bool rec_same = std::memcmp(rec_before, o.rec.buf(), sizeof rec_before) == 0;
    if (!waited) {
        check(o.text.untouched() && o.swid.untouched() && o.word.untouched() && rec_same,
              "an output written although the wait failed or was not made");
        if (!sent) check(r != BOOTVAR_OK, "a failed send reported as success");
        else if (mode != BOOTVAR_MODE_SYNC) check(r == BOOTVAR_OK, "a sent request not 0");
        else check(r != BOOTVAR_OK, "a failed wait reported as success");
        // The header is complete in this branch and its status is not 0, so a status of 7 must
        // come back as 7. All ones is left to the weaker test above, which asks for a failure of
        // any kind.
        if (sent && mode == BOOTVAR_MODE_SYNC && s.token != 0 && !recv_fails && !s.no_payload &&
            s.size >= BOOTVAR_MSG_HDR_LEN && fz::be32(s.bytes + 12) != 0xFFFFFFFFu)
            check(r == fz::be32(s.bytes + 12), "the reply header's status not passed on");
        t.end();
        return 0;
    }
    if (op != GetUri) check(o.swid.untouched(), "identifier buffer written by another operation");
    // The implication runs one way: success requires a valid TLV, but a valid one may still be
    // refused, for example when the URI does not fit the buffer.
    if (r == BOOTVAR_OK) {
        check(tlv_valid(s, op), "a reply that fails validation reported as success");
        check_success(s, op, o);
    } else {
        check_refused(s, op, o, rec_same);
        check(o.swid.untouched(), "identifier buffer written although the call failed");
    }
    if (op == GetUri) check(g_info.fetches <= 1, "more than one fetch");
    // Frees the messages' bytes and empties the slots; like the early returns above, this leaves
    // nothing behind for the next input.
    t.end();
    return 0;
}

}  // extern "C"
