// The subcommands: each makes one call of libbootvar and turns its outputs
// and result into a report.
#include "tools/bootvarctl/commands.h"

#include <bootvar.h>
#include <mts.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include <bvinfo.h>
#include "common/codes/results.h"
#include "common/codes/tlv_table.h"
#include "tools/bootvarctl/exit_status.h"
#include "common/text/text.h"

// The host's info library says why a lookup failed; the platform's own may
// not, and the tool runs with either.
extern "C" __attribute__((weak)) const char *bvinfo_error_text(void);

namespace bvctl {

namespace {

// How long an asynchronous request waits for its reply, and a watch for the
// next one, when --timeout is not given: as long as the library's own
// synchronous wait.
constexpr uint32_t kDefaultWait = 60;

// The fixed selector of the image URI check.
constexpr uint32_t kImgUriSelector = 3;

// One byte less than the name area, so a name of exactly BOOTVAR_NAME_AREA characters already
// counts as too long. The two limits serve only to word a refusal: the request is still passed to
// the library, which decides.
constexpr size_t kNameMax = BOOTVAR_NAME_AREA - 1;
constexpr size_t kTextMax = BOOTVAR_TEXT_AREA - 1;

using Json = nlohmann::ordered_json;

// The subcommand whose request a TLV type answers: the type's name.
const char *command_of(uint16_t type) {
    // The lookup gives null for a type outside the table; the fallback keeps the note in
    // wait_reply() readable for a stray reply of an unknown type.
    const bvcodes::TlvType *row = bvcodes::tlv_type(type);
    return row ? row->name : "no request of the tool";
}

// Why an input text was refused as too long, or empty when it fits.
std::string too_long(const char *what, const std::string &text, size_t max) {
    // A text of exactly `max` bytes fits. The empty result matters to the callers: reason_for()
    // takes a non-empty text as the explanation of the library's refusal.
    if (text.size() <= max) return "";
    return "the " + std::string(what) + " is too long (" + std::to_string(text.size()) +
           " characters, at most " + std::to_string(max) + ")";
}

std::string first_refusal(const std::string &a, const std::string &b) { return a.empty() ? b : a; }

using Clock = std::chrono::steady_clock;

// How long a wait lasted, for messages: "1.2 s", or "20 ms" below a second.
std::string seconds_text(Clock::duration d) {
    // For example, 0.02 s gives "20 ms" and 1.24 s gives "1.2 s". The unit is chosen before
    // rounding, so 0.9996 s is shown as "1000 ms".
    const double s = std::chrono::duration<double>(d).count();
    char buf[32];
    if (s < 1) std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
    else std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// What a wait for an answer that ran out says: how long it waited, and how
// to wait otherwise.
constexpr const char kLibraryLimit[] =
    ", the library's limit (--timeout SECONDS sets a shorter one)";
// For the loops that receive replies themselves, wait_reply() and watch(). There --timeout
// replaces kDefaultWait and may be longer as well as shorter, unlike the library's limit above.
constexpr const char kReceiveLimit[] = " (--timeout SECONDS sets how long to wait)";

// The origin is tested first because errno_of() is meaningful here only for a system failure; a
// code of another origin is not a timeout, whatever number it carries.
bool timed_out(bootvar_result code) {
    return bvcodes::origin_of(code) == bvcodes::Origin::system && bvcodes::errno_of(code) == ETIMEDOUT;
}

// Takes the measured time, since the library's limit is not known here. The callers append the
// description of the code.
std::string no_answer_within(Clock::duration waited) {
    return "no answer from the service within " + seconds_text(waited) + kLibraryLimit;
}

// Why a result is a failure, in words; `refusal` explains the library's
// refusals of this request's arguments.
std::string reason_for(bootvar_result code, const std::string &refusal, bool info_asked) {
    switch (bvcodes::origin_of(code)) {
    case bvcodes::Origin::ok:
        return "";
    case bvcodes::Origin::refused:
        // The refusal was worked out before the call from the arguments' lengths or the mode. When
        // it is empty, the code itself must tell a text that is too long from other refused
        // arguments.
        if (!refusal.empty()) return refusal;
        return code == BOOTVAR_ERR_TOO_LONG ? "a text is too long"
                                            : "the library refused the arguments";
    case bvcodes::Origin::bad_response:
        return "the service's reply was not usable";
    case bvcodes::Origin::no_memory:
        return "no memory for the request";
    case bvcodes::Origin::system: {
        int err = bvcodes::errno_of(code);
        // After a synchronous call run() replaces this wording with one that gives the measured
        // time; it stays for an asynchronous send that timed out.
        if (err == ETIMEDOUT) return "no answer from the service in time";
        // These two errors mean that the service was never reached. clear_all() relies on the same
        // pair to decide whether the outcome is unknown, so change both places together.
        if (err == ECONNREFUSED || err == ENOENT)
            return std::string("the service is not reachable (") + std::strerror(err) + ")";
        return std::string("the transport failed (") + std::strerror(err) + ")";
    }
    case bvcodes::Origin::service:
    case bvcodes::Origin::info_library:
        return bvcodes::answered_by(code, info_asked) + " answered with a failure status: " + bvcodes::code_text(code);
    case bvcodes::Origin::unknown:
        return bvcodes::answered_by(code, info_asked) + " answered with a failure status";
    }
    return "";
}

// What the host transport said of the failure that ended the request (the
// path it tried, the runtime directory in force), when the transport failed
// other than by a timeout.
std::string transport_words(bootvar_result code) {
    // Returns an empty text on a timeout or a failure of another origin, so fail() can append the
    // result without a test. The leading "; " joins it to the description already there.
    const char *said = mts_error_text();
    std::string words;
    if (bvcodes::origin_of(code) != bvcodes::Origin::system || bvcodes::errno_of(code) == ETIMEDOUT || !said || !*said)
        return words;
    words.append("; ").append(said);
    return words;
}

// Fills the result, exit status and error but leaves the fields alone, so the request's inputs
// still show in the report of a failure. A caller that wants other wording overwrites `error`
// afterwards, as run() and clear_all() do on a timeout.
void fail(Report &r, bootvar_result code, const std::string &refusal) {
    r.result = code;
    r.exit = exit_status_of(code);
    const bvcodes::Origin origin = bvcodes::origin_of(code);
    const bool named = origin == bvcodes::Origin::service || origin == bvcodes::Origin::info_library;
    // For a service or info library failure the reason already ends in ": " and the code's text,
    // so the description follows after a comma; otherwise a colon introduces it.
    r.error = reason_for(code, refusal, r.info_asked) + (named ? ", " : ": ") + bvcodes::describe(code);
    r.error += transport_words(code);
    // The host's info library tells what it tried, and what to set.
    if (bvcodes::origin_of(code) == bvcodes::Origin::info_library && bvinfo_error_text) {
        // The condition above also tests the address of the weak function, which is null when no
        // linked library defines it; calling it then would crash.
        const char *why = bvinfo_error_text();
        if (why && *why) r.error += ": " + std::string(why);
    }
}

// A C text from a buffer that the library may have filled to its last byte.
std::string from_buffer(const char *buf, size_t size) { return std::string(buf, strnlen(buf, size)); }

// The timeout of a synchronous request: the library waits as long as its
// own limit says; --timeout ends the tool earlier, from a timer, with the
// report of a timeout that was rendered before the call.
class Watchdog {
public:
    // Without a timeout the object does nothing. Otherwise the order matters: the report is
    // rendered and stored first, then the handler is installed, and the timer starts last, so the
    // handler cannot run before its text is ready. Rendering cannot wait for the handler, because
    // allocating memory is not allowed there.
    Watchdog(std::optional<uint32_t> seconds, const Report &timeout_report, Format f) {
        if (!seconds) return;
        g_rendered = render(timeout_report, f);
        g_exit = timeout_report.exit;
        struct sigaction sa {};
        sa.sa_handler = expire;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval t {};
        // The interval stays zero, so the timer fires once and does not repeat.
        t.it_value.tv_sec = static_cast<time_t>(*seconds);
        setitimer(ITIMER_REAL, &t, nullptr);
        armed_ = true;
    }
    // Stops the timer once the call has returned. The callers close the Watchdog's scope before
    // they emit their report; otherwise the timer could expire during the output and add a timeout
    // report to a finished request.
    ~Watchdog() {
        if (!armed_) return;
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    // A copy would stop the shared timer when it is destroyed. The timer and the rendered report
    // belong to the whole process, so only one armed Watchdog may exist at a time.
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    // Only async-signal-safe calls from here on.
    static bool put(int fd, const char *s, size_t size) {
        // write() may take only part of the data: if it takes 60 of 100 bytes, the next round
        // starts at offset 60 with 40 left. An interrupted call is repeated; another error, or no
        // progress, gives false.
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, s + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Does not return to the interrupted call: both paths end the process with _exit(), which
    // skips exit handlers and stdio flushing that a signal handler must not run. A failed write to
    // standard output takes precedence over the timeout's own status.
    static void expire(int) {
        static const char kCannot[] = "bootvarctl: cannot write to standard output\n";
        if (!put(STDOUT_FILENO, g_rendered.out.data(), g_rendered.out.size())) {
            put(STDERR_FILENO, kCannot, sizeof kCannot - 1);
            ::_exit(kExitOutput);
        }
        put(STDERR_FILENO, g_rendered.err.data(), g_rendered.err.size());
        ::_exit(g_exit);
    }
    // Static because a signal handler receives only the signal number and no object. The handler
    // just reads the finished strings.
    static inline Rendered g_rendered;
    static inline int g_exit = kExitTransport;
    bool armed_ = false;
};

}  // namespace

// One TLV request: how to make it in each mode, and how to explain the
// library's refusal of its arguments.
struct Runner::Request {
    std::string command;
    std::string subject;
    // wait_reply() compares it with the type of what arrives, to tell this request's answer from a
    // stray one.
    uint16_t type = 0;                         // the TLV type of its reply
    bool async = false;
    bool info_asked = false;                   // the info library is asked too (get-uri)
    Json inputs = Json::object();
    // The subcommands' lambdas capture their locals by reference, so a Request must not outlive
    // the method that builds it; run() finishes with it before it returns.
    std::function<void(Report &)> wait;        // mode 0: the call; fills outputs or fails
    std::function<bootvar_result()> send;      // mode 1: the call
    // Only words the failure. It does not stop the call, and it is used only if the library itself
    // answers with a refusal.
    std::string refusal;                       // why the library would refuse, if it does
};

// When several are set, quiet wins over value-only, which wins over JSON; plain text is what
// remains.
Format Runner::format() const {
    if (g_.quiet) return Format::quiet;
    if (g_.value_only) return Format::value;
    return g_.json ? Format::json : Format::text;
}

// For receiving only. A synchronous call has no default here: without --timeout no Watchdog is
// armed and the library's own limit applies.
uint32_t Runner::wait_units() const { return g_.timeout.value_or(kDefaultWait); }

// On failure the report has already been emitted and `exit` holds the status, so the caller must
// return it at once and print nothing more.
bool Runner::open(const std::string &command, const std::string &subject, int &exit) {
    if (session_.open() == 0) return true;
    // Saved before the strings below are built, since those calls may change errno.
    int err = errno;
    Report r;
    r.command = command;
    r.subject = subject;
    r.exit = kExitTransport;
    r.error = "cannot open a queue on node " + bvcodes::hex32(g_.node) + " (" + std::strerror(err) + ")";
    if (const char *said = mts_error_text(); said && *said) r.error.append(": ").append(said);
    exit = emit(r, format());
    return false;
}

// A synchronous request runs `wait` under the Watchdog and emits what it filled in. An
// asynchronous one is sent, and then its reply is either left for a later watch or awaited here.
int Runner::run(const Request &rq, bool leave_reply) {
    int exit = kExitOk;
    if (!open(rq.command, rq.subject, exit)) return exit;
    Report r;
    r.command = rq.command;
    r.subject = rq.subject;
    r.mode = rq.async ? "async" : "sync";
    r.fields = rq.inputs;
    // Cleared for the asynchronous form, so that reason_for() does not take the info library into
    // account for a request that did not ask it.
    r.info_asked = rq.info_asked && !rq.async;
    if (!rq.async) {
        // Copied before the call, so it has the command and inputs but no outputs. The 0 of
        // value_or() is never printed: without a timeout the Watchdog ignores this report.
        Report late = r;
        late.exit = kExitTransport;
        late.error = "no answer from the service within " + std::to_string(g_.timeout.value_or(0)) +
                     " s (--timeout)";
        const Clock::time_point started = Clock::now();
        {
            Watchdog dog(g_.timeout, late, format());
            rq.wait(r);
        }
        // The library's own limit ran out: say how long that was.
        if (r.result && timed_out(*r.result))
            r.error = no_answer_within(Clock::now() - started) + ": " + bvcodes::describe(*r.result);
        return emit(r, format());
    }
    bootvar_result sent = rq.send();
    // A request that could not be sent is reported at once, even with leave_reply, and is not
    // counted for watch, which would otherwise wait for a reply that cannot come.
    if (sent != BOOTVAR_OK) {
        fail(r, sent, rq.refusal);
        return emit(r, format());
    }
    // Nothing is printed for the request now; the count tells the next watch() how many replies to
    // expect.
    if (leave_reply) {
        ++left_to_watch_;
        return kExitOk;
    }
    return wait_reply(rq);
}

// Turns an asynchronous reply into a report.
static Report reply_report(const Reply &reply) {
    // Built from the reply alone, because watch() has no request at hand. wait_reply() adds the
    // request's details when the reply carries none.
    Report r;
    r.command = reply.command;
    r.mode = "async";
    r.subject = reply.first;
    // Returns before any output is read: without an answer the remaining members would be shown as
    // if the service had sent them.
    if (!reply.answered) {
        r.exit = kExitService;
        r.error = "the reply carried no answer (the service reported a failure, or the reply "
                  "was malformed)";
        return r;
    }
    Json &f = r.fields;
    if (reply.command == "get-uri") {
        f["name"] = reply.first;
        f["selector"] = reply.number;
        f["uri"] = reply.second;
        f["callback"] = "bootvarcb_get_uri";
        r.value = reply.second;
    } else if (reply.command == "is-set") {
        f["name"] = reply.first;
        f["selector"] = reply.number;
        f["is_set"] = reply.is_set;
        f["callback"] = "bootvarcb_is_set";
        r.value = std::to_string(reply.is_set);
        r.exit = reply.is_set ? kExitOk : kExitNo;
        r.summary = reply.first + (reply.is_set ? " is set" : " is not set") + " (selector " +
                    std::to_string(reply.number) + ")";
    } else {
        // Takes every command other than the two above, so a new kind of reply needs its own
        // branch before this one or it is shown as a variable check. The number decides the
        // status: 0 gives kExitNo, anything else kExitOk.
        bool image = reply.command == "check-image";
        f[image ? "image" : "var"] = reply.first;
        f["name"] = reply.second;
        f["value"] = reply.number;
        f["callback"] = image ? "bootvarcb_chk_img" : "bootvarcb_check_var";
        r.value = std::to_string(reply.number);
        r.exit = reply.number ? kExitOk : kExitNo;
    }
    return r;
}

// Each ignored message starts a full new wait, while `since` keeps the start of the first. With
// --timeout 10, a stray reply after 8 s and then silence, the error reports about 18 s.
int Runner::wait_reply(const Request &rq) {
    const Clock::time_point since = Clock::now();
    for (;;) {
        Arrival a = session_.next(wait_units());
        Report r;
        r.command = rq.command;
        r.subject = rq.subject;
        r.mode = "async";
        r.fields = rq.inputs;
        // A reply to another request, late or stray, is not this one's answer.
        if ((a.kind == Arrival::Kind::reply || a.kind == Arrival::Kind::dropped) && a.type &&
            *a.type != rq.type) {
            note(format(), rq.command + " " + bvtext::clipped(rq.subject) + ": ignored a reply of TLV type " +
                               std::to_string(*a.type) + " (" + command_of(*a.type) +
                               "); waiting for the reply of type " + std::to_string(rq.type));
            continue;
        }
        // What gets here as a reply or a dropped one has the request's type or no type at all; one
        // without a type is taken as the answer.
        switch (a.kind) {
        case Arrival::Kind::reply:
            r = reply_report(a.reply);
            if (!a.reply.answered) {
                // The reply carries nothing; the request says what it was about.
                r.subject = rq.subject;
                r.fields = rq.inputs;
            }
            return emit(r, format());
        case Arrival::Kind::dropped:
            r.exit = kExitService;
            // With a status in the header the service's own failure can be shown; without one, all
            // that is known is that no callback was made.
            if (a.hdr_status) {
                r.result = *a.hdr_status;
                r.error = "the service answered with a failure status, and the library dropped "
                          "the reply: " + bvcodes::describe(*a.hdr_status);
            } else {
                r.error = "a reply arrived that the library dropped without a callback";
            }
            return emit(r, format());
        case Arrival::Kind::foreign:
            // A foreign message neither answers nor ends the request, so it is noted and the loop
            // goes on waiting.
            note(format(), "ignored a message of opcode " + std::to_string(a.opcode) +
                               " that is no boot-variable reply");
            continue;
        case Arrival::Kind::timeout:
            r.exit = kExitTransport;
            r.error = "no reply within " + seconds_text(Clock::now() - since) + kReceiveLimit;
            return emit(r, format());
        case Arrival::Kind::failed:
            r.exit = kExitTransport;
            r.error = std::string("receiving failed (") + std::strerror(a.error) + ")";
            return emit(r, format());
        }
    }
}

int Runner::get_uri(const Step &s, bool leave_reply) {
    const std::string &name = s.text("NAME");
    const uint32_t selector = s.number("--selector");
    Request rq;
    rq.command = "get-uri";
    rq.subject = name;
    rq.type = BOOTVAR_TLV_GET_URI;
    rq.async = async(s);
    rq.info_asked = true;
    rq.inputs = {{"name", name}, {"selector", selector}};
    rq.refusal = too_long("name", name, kNameMax);
    rq.wait = [&](Report &r) {
        // The library may fill this buffer to its last byte, so it is never read as a C string;
        // from_buffer() stops at the first NUL or at the buffer's end.
        char uri[BOOTVAR_TEXT_AREA] = {};
        char swid[BOOTVAR_TEXT_AREA + 1] = {};  // the last byte stays NUL
        bootvar_result rc = bootvar_get_uri(name.c_str(), selector, uri, sizeof uri, swid,
                                            sizeof swid - 1, BOOTVAR_MODE_SYNC);
        // Leaves before the outputs are copied, so the report of a failure shows the inputs only.
        if (rc != BOOTVAR_OK) return fail(r, rc, rq.refusal);
        r.result = rc;
        r.fields["uri"] = from_buffer(uri, sizeof uri);
        r.fields["swid"] = from_buffer(swid, sizeof swid);
        r.value = r.fields["uri"].get<std::string>();
    };
    rq.send = [&] {
        // No output buffers are given: the values come later with the reply, and reply_report()
        // turns them into the same kinds of fields.
        return bootvar_get_uri(name.c_str(), selector, nullptr, 0, nullptr, 0, BOOTVAR_MODE_ASYNC);
    };
    return run(rq, leave_reply);
}

int Runner::is_set(const Step &s, bool leave_reply) {
    const std::string &name = s.text("NAME");
    const uint32_t selector = s.number("--selector");
    Request rq;
    rq.command = "is-set";
    rq.subject = name;
    rq.type = BOOTVAR_TLV_IS_SET;
    rq.async = async(s);
    rq.inputs = {{"name", name}, {"selector", selector}};
    rq.refusal = too_long("name", name, kNameMax);
    rq.wait = [&](Report &r) {
        uint32_t set = 0;
        bootvar_result rc = bootvar_is_set(name.c_str(), selector, &set, BOOTVAR_MODE_SYNC);
        if (rc != BOOTVAR_OK) return fail(r, rc, rq.refusal);
        r.result = rc;
        r.fields["is_set"] = set;
        r.value = std::to_string(set);
        // "Not set" is an answer and not an error: 0 gives the value "0" and kExitNo with no error
        // text. The summary below is worded as in reply_report(), so that both modes read alike;
        // keep the two in step.
        r.exit = set ? kExitOk : kExitNo;
        r.summary = name + (set ? " is set" : " is not set") + " (selector " +
                    std::to_string(selector) + ")";
    };
    rq.send = [&] { return bootvar_is_set(name.c_str(), selector, nullptr, BOOTVAR_MODE_ASYNC); };
    return run(rq, leave_reply);
}

int Runner::check_image(const Step &s, bool leave_reply) {
    const std::string &image = s.text("IMAGE");
    Request rq;
    rq.command = "check-image";
    rq.subject = image;
    rq.type = BOOTVAR_TLV_CHK_IMG;
    rq.async = async(s);
    rq.inputs = {{"image", image}};
    // There is no selector here, and the image name is held to the limit of a name, not of a text.
    rq.refusal = too_long("image name", image, kNameMax);
    rq.wait = [&](Report &r) {
        char name[BOOTVAR_NAME_AREA] = {};
        uint32_t value = 0;
        bootvar_result rc =
            bootvar_chk_img(image.c_str(), name, sizeof name, &value, BOOTVAR_MODE_SYNC);
        if (rc != BOOTVAR_OK) return fail(r, rc, rq.refusal);
        r.result = rc;
        r.fields["name"] = from_buffer(name, sizeof name);
        r.fields["value"] = value;
        r.value = std::to_string(value);
        r.exit = value ? kExitOk : kExitNo;
    };
    rq.send = [&] { return bootvar_chk_img(image.c_str(), nullptr, 0, nullptr, BOOTVAR_MODE_ASYNC); };
    return run(rq, leave_reply);
}

int Runner::check_var(const Step &s, bool leave_reply) {
    const std::string &text = s.text("TEXT");
    const uint32_t selector = s.number("--selector");
    Request rq;
    rq.command = "check-var";
    rq.subject = text;
    rq.type = BOOTVAR_TLV_CHECK_VAR;
    rq.async = async(s);
    rq.inputs = {{"var", text}, {"selector", selector}};
    // The whole variable text is the input, so the larger text limit applies; the name that comes
    // back still goes into a buffer of the name area's size.
    rq.refusal = too_long("variable text", text, kTextMax);
    rq.wait = [&](Report &r) {
        char name[BOOTVAR_NAME_AREA] = {};
        uint32_t value = 0;
        bootvar_result rc = bootvar_check_var(text.c_str(), name, sizeof name, &value,
                                              BOOTVAR_MODE_SYNC, selector);
        if (rc != BOOTVAR_OK) return fail(r, rc, rq.refusal);
        r.result = rc;
        r.fields["name"] = from_buffer(name, sizeof name);
        r.fields["value"] = value;
        r.value = std::to_string(value);
        r.exit = value ? kExitOk : kExitNo;
    };
    rq.send = [&] {
        return bootvar_check_var(text.c_str(), nullptr, 0, nullptr, BOOTVAR_MODE_ASYNC, selector);
    };
    return run(rq, leave_reply);
}

int Runner::check_image_uri(const Step &s, bool leave_reply) {
    const std::string &name = s.text("NAME");
    const std::string &uri = s.text("URI");
    Request rq;
    rq.command = "check-image-uri";
    rq.subject = name;
    rq.type = BOOTVAR_TLV_CHECK_IMG_URI;
    rq.async = s.flag("--async");  // it has no asynchronous form: only its own --async asks
    rq.inputs = {{"name", name}, {"uri", uri}, {"selector", kImgUriSelector}};
    rq.refusal = first_refusal(too_long("name", name, kNameMax), too_long("URI", uri, kTextMax));
    // Replaces a refusal about length, since the mode would be refused even if both texts fitted.
    // The call is still made, and this text appears only if the library refuses it.
    if (rq.async) rq.refusal = "the image URI check has no asynchronous reply; run it without --async";
    rq.wait = [&](Report &r) {
        uint32_t value = 0;
        char text[BOOTVAR_TEXT_AREA + 1] = {};  // the last byte stays NUL
        bootvar_result rc = bootvar_check_img_uri(name.c_str(), uri.c_str(), kImgUriSelector,
                                                  &value, text, sizeof text - 1, BOOTVAR_MODE_SYNC);
        // Read before the status is looked at, because both the failure and the success path use
        // it.
        std::string said = from_buffer(text, sizeof text);
        if (rc != BOOTVAR_OK) {
            // The service says why in the text, also when it refuses.
            fail(r, rc, rq.refusal);
            if (!said.empty()) {
                r.fields["text"] = said;
                r.error += " (\"" + bvtext::clipped(said) + "\")";
            }
            return;
        }
        r.result = rc;
        r.fields["value"] = value;
        r.fields["text"] = said;
        // The value alone is the number; the service's text is shown only as a field.
        r.value = std::to_string(value);
        r.exit = value ? kExitOk : kExitNo;
    };
    rq.send = [&] {
        return bootvar_check_img_uri(name.c_str(), uri.c_str(), kImgUriSelector, nullptr,
                                     nullptr, 0, BOOTVAR_MODE_ASYNC);
    };
    return run(rq, leave_reply);
}

int Runner::query(const Step &s, bool leave_reply) {
    const uint32_t arg1 = s.number("ARG1"), arg2 = s.number("ARG2");
    Request rq;
    rq.command = "query";
    rq.type = BOOTVAR_TLV_QUERY;
    rq.async = s.flag("--async");  // it has no asynchronous form: only its own --async asks
    rq.inputs = {{"arg1", arg1}, {"arg2", arg2}};
    if (rq.async) rq.refusal = "the query has no asynchronous reply; run it without --async";
    // Makes a fresh record for each call. The initialisation comes first, so that it cannot wipe
    // the two arguments.
    auto prepared = [&] {
        bootvar_query_rec rec;
        bootvar_query_init(&rec);
        rec.arg1 = arg1;
        rec.arg2 = arg2;
        return rec;
    };
    rq.wait = [&](Report &r) {
        // The record is both input and output: the call's answer is read from the same two
        // members. The inputs stay visible as "arg1" and "arg2" because they were copied into the
        // report's fields beforehand. Replies of 7 and 9 give the value "7 9".
        bootvar_query_rec rec = prepared();
        bootvar_result rc = bootvar_query(&rec, BOOTVAR_MODE_SYNC);
        if (rc != BOOTVAR_OK) return fail(r, rc, rq.refusal);
        r.result = rc;
        r.fields["reply_arg1"] = rec.arg1;
        r.fields["reply_arg2"] = rec.arg2;
        r.value = std::to_string(rec.arg1) + " " + std::to_string(rec.arg2);
    };
    rq.send = [&] {
        bootvar_query_rec rec = prepared();
        return bootvar_query(&rec, BOOTVAR_MODE_ASYNC);
    };
    return run(rq, leave_reply);
}

// Does not go through run(), as the call has no asynchronous form and must be confirmed first; the
// flag to leave a reply is therefore ignored.
int Runner::clear_all(const Step &s, bool) {
    Format f = format();
    Report r;
    r.command = "clear-all";
    r.fields = {{"node", BOOTVAR_NODE_DEFAULT}, {"node_hex", bvcodes::hex32(BOOTVAR_NODE_DEFAULT)},
                {"sap", BOOTVAR_SAP}};
    // Tested before --yes, so that giving both still sends nothing. It also comes before the queue
    // is opened.
    if (s.flag("--dry-run")) {
        r.fields["dry_run"] = true;
        r.summary = "would ask the service at node " + bvcodes::hex32(BOOTVAR_NODE_DEFAULT) + " SAP " +
                    std::to_string(BOOTVAR_SAP) +
                    " to clear all boot variables (opcode 2779); nothing was sent";
        return emit(r, f);
    }
    if (!s.flag("--yes")) {
        // The question goes to standard error and the answer comes from standard input, so both
        // must be terminals. Standard output may be redirected, as it carries only the report.
        if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
            r.exit = kExitUsage;
            r.error = "clearing all boot variables asks for confirmation on a terminal; "
                      "pass --yes to clear without asking";
            return emit(r, f);
        }
        std::cerr << "Clear ALL boot variables of the service at node " << bvcodes::hex32(BOOTVAR_NODE_DEFAULT)
                  << "? [y/N] " << std::flush;
        // Stays empty at end of input, which then counts as no. Only the four spellings below
        // confirm; "Yes" does not.
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES") {
            r.exit = kExitNo;
            r.fields = Json::object();  // nothing was asked, so there is nothing to show
            r.error = "not confirmed; nothing was sent";
            return emit(r, f);
        }
    }
    // Opened only after the confirmation, so a refused request never touches the transport.
    int exit = kExitOk;
    if (!open(r.command, "", exit)) return exit;
    // Once the request is sent, only the answer tells whether the variables
    // were cleared; without one, nobody knows.
    const std::string unknown = "; the outcome is unknown: the variables may or may not have been cleared";
    Report late = r;
    late.exit = kExitTransport;
    late.error = "no answer from the service within " + std::to_string(g_.timeout.value_or(0)) +
                 " s (--timeout)" + unknown;
    bootvar_result rc;
    const Clock::time_point started = Clock::now();
    {
        // Covers the call alone: the time a person takes to answer the question does not count
        // towards the timeout.
        Watchdog dog(g_.timeout, late, f);
        rc = bootvar_clear_all_vars(session_.queue());
    }
    if (rc != BOOTVAR_OK) {
        // Sets the result and exit status for every failure; the branches below replace only the
        // wording.
        fail(r, rc, "");
        int err = bvcodes::errno_of(rc);
        if (timed_out(rc)) {
            r.error = no_answer_within(Clock::now() - started) + unknown + ": " + bvcodes::describe(rc);
        } else if (bvcodes::origin_of(rc) == bvcodes::Origin::system && err != ENOENT && err != ECONNREFUSED) {
            // Any other transport failure may have come after the request went out, so the doubt
            // is stated. ENOENT and ECONNREFUSED keep the text of fail(), because the service was
            // not reached and nothing was cleared.
            r.error = reason_for(rc, "", false) + unknown + ": " + bvcodes::describe(rc);
        }
    } else {
        r.result = rc;
        r.summary = "all boot variables cleared";
    }
    return emit(r, f);
}

int Runner::autocopy(const Step &s, bool) {
    const uint32_t arg = s.number("--arg");
    Format f = format();
    Report r;
    r.command = "autocopy";
    r.fields = {{"arg", arg}};
    Report late = r;
    late.exit = kExitTransport;
    late.error = "no answer within " + std::to_string(g_.timeout.value_or(0)) + " s (--timeout)";
    // The call returns a plain number and no result code, so a 0 may mean either no autocopy or no
    // answer; the summary says so. A failure therefore cannot be reported as one, except when the
    // Watchdog expires.
    uint32_t busy;
    {
        Watchdog dog(g_.timeout, late, f);
        busy = bootvar_is_autocopy_in_progress(arg);
    }
    r.fields["in_progress"] = busy;
    r.value = std::to_string(busy);
    r.exit = busy ? kExitOk : kExitNo;
    r.summary = busy ? "an autocopy is in progress" : "no autocopy in progress (or no answer)";
    return emit(r, f);
}

int Runner::watch(const Step &s, bool) {
    // It waits for the replies of the requests before it, or for --count.
    const uint32_t left = left_to_watch_;
    // Reset even when --count is given, so a second watch does not wait for the same replies
    // again. After three requests sent with --async, "--count 2" waits for two, and the third is
    // no longer expected.
    left_to_watch_ = 0;
    std::optional<uint32_t> expected = s.maybe("--count");
    if (!expected && left) expected = left;
    Format f = format();
    int exit = kExitOk;
    if (!open("watch", "", exit)) return exit;
    if (!expected)
        note(f, "watch: no request before it on the command line was sent with --async; waiting "
                "for any reply on the tool's own queue until none comes for " +
                    std::to_string(wait_units()) + " s (--timeout SECONDS)");
    // Counts replies and dropped replies, but not foreign messages, which are noted and skipped.
    uint32_t seen = 0;
    int worst = kExitOk;  // the highest status of the replies, as if each were its own request
    Clock::time_point since = Clock::now();
    while (!expected || seen < *expected) {
        Arrival got = session_.next(wait_units());
        // Not yet an error: the check after the loop decides, since silence is the normal end of a
        // watch without an expected number.
        if (got.kind == Arrival::Kind::timeout) break;
        if (got.kind == Arrival::Kind::failed) {
            Report r;
            r.command = "watch";
            r.exit = kExitTransport;
            r.error = std::string("receiving failed (") + std::strerror(got.error) + ")";
            return emit(r, f);
        }
        // Restarted by any message, foreign ones too, so the error below gives the silence since
        // the last message and not the length of the whole watch.
        since = Clock::now();
        if (got.kind == Arrival::Kind::foreign) {
            note(f, "watch: ignored a message of opcode " + std::to_string(got.opcode) +
                        " that is no boot-variable reply");
            continue;
        }
        ++seen;
        Report r;
        if (got.kind == Arrival::Kind::reply) {
            r = reply_report(got.reply);
        } else {
            // The request that a dropped reply belonged to is not looked up, so the report goes
            // under a general name.
            r.command = "reply";
            r.mode = "async";
            r.exit = kExitService;
            if (got.hdr_status) r.result = *got.hdr_status;
            r.error = "the library dropped a reply without a callback" +
                      (got.hdr_status ? ": " + bvcodes::describe(*got.hdr_status) : std::string());
        }
        // Relies on the numeric order of the exit statuses: one unfavourable reply among several
        // good ones decides the status of the watch.
        worst = std::max(worst, r.exit);
        // People see where one reply ends and the next begins.
        r.summary = "reply " + std::to_string(seen) + ": " + (r.summary.empty() ? r.command : r.summary);
        // Once standard output fails, further replies could not be shown either, so the watch ends
        // with that status instead of the worst one.
        if (emit(r, f) == kExitOutput) return kExitOutput;
    }
    // Too few replies, or none at all, outweighs the statuses collected so far. With three
    // expected and two seen, the error begins "2 of 3 replies arrived".
    if ((expected && seen < *expected) || seen == 0) {
        Report r;
        r.command = "watch";
        r.exit = kExitTransport;
        r.fields["replies"] = seen;
        if (expected) r.fields["count"] = *expected;
        const std::string quiet_for = seconds_text(Clock::now() - since) + kReceiveLimit;
        r.error = expected ? std::to_string(seen) + " of " + std::to_string(*expected) +
                                 " replies arrived; no message for " + quiet_for
                           : "no reply arrived within " + quiet_for;
        return emit(r, f);
    }
    // Reached with the expected number complete, or, when none was expected, after at least one
    // reply followed by silence.
    return worst;
}

}  // namespace bvctl
