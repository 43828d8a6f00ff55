// bootvarctl status: asks the running bootvard how it is, through the
// status socket beside its monitors' socket, and prints the answer as one
// report: the same names in text and in JSON.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <bootvar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "common/monitor/wire.h"
#include "common/text/text.h"
#include "tools/bootvarctl/commands.h"
#include "tools/bootvarctl/exit_status.h"
#include "tools/bootvarctl/side_socket.h"
#include <mts.h>

namespace bvctl {

namespace {

using Json = nlohmann::ordered_json;

// bootvard answers as soon as it is asked, between two requests; this is
// the wait for a service that is stopped (SIGSTOP) or swamped.
constexpr int kAnswerWaitSeconds = 10;

Report status_failure(int exit, const std::string &why) { return failure("status", exit, why); }

// A time in seconds since the epoch, in UTC as ISO 8601; null for 0.
Json time_of(int64_t seconds) {
    if (seconds <= 0) return nullptr;
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

uint64_t number(std::istringstream &in) {
    uint64_t n = 0;
    in >> n;
    return n;
}

// The rest of a line after its name and a blank: a path may hold blanks.
std::string rest(std::istringstream &in) {
    std::string s;
    std::getline(in >> std::ws, s);
    return s;
}

// The answer's lines (service/status_socket.h) as the report's fields, in
// the order that both forms show; names that this tool does not know are
// left out.
Json fields_of(const std::string &answer) {
    Json j;
    j["version"] = nullptr;
    j["pid"] = nullptr;
    j["started"] = nullptr;
    j["uptime_s"] = nullptr;
    j["store"] = nullptr;
    j["store_read"] = nullptr;
    j["store_changed"] = nullptr;
    j["runtime_dir"] = nullptr;
    j["group"] = nullptr;
    j["clients_seen"] = nullptr;
    j["queue"] = nullptr;
    j["requests"] = Json::object();
    j["responses_ignored"] = nullptr;
    j["held_answers"] = nullptr;
    j["held_bytes"] = nullptr;
    j["given_up"] = nullptr;
    j["capture"] = nullptr;
    j["monitors"] = Json::array();
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name == "version") j["version"] = rest(in);
        else if (name == "pid") j["pid"] = number(in);
        else if (name == "started") j["started"] = time_of(static_cast<int64_t>(number(in)));
        else if (name == "uptime_ms") j["uptime_s"] = number(in) / 1000;
        else if (name == "store") j["store"] = rest(in);
        else if (name == "store_read") j["store_read"] = time_of(static_cast<int64_t>(number(in)));
        else if (name == "store_changed") j["store_changed"] = time_of(static_cast<int64_t>(number(in)));
        else if (name == "runtime_dir") j["runtime_dir"] = rest(in);
        else if (name == "group") j["group"] = rest(in);
        else if (name == "requesters") j["clients_seen"] = number(in);
        else if (name == "queue") {
            Json q;
            q["kept"] = number(in);
            q["dropped"] = number(in);
            q["unsolicited"] = number(in);
            j["queue"] = q;
        } else if (name == "request") {
            std::string kind;
            in >> kind;
            Json c;
            c["answered"] = number(in);
            c["refused"] = number(in);
            c["dropped"] = number(in);
            if (!kind.empty()) j["requests"][kind] = c;
        } else if (name == "ignored") j["responses_ignored"] = number(in);
        else if (name == "held") {
            j["held_answers"] = number(in);
            j["held_bytes"] = number(in);
        } else if (name == "given_up") j["given_up"] = number(in);
        else if (name == "capture") {
            Json c;
            c["path"] = rest(in);
            c["capturing"] = false;
            c["records"] = 0;
            c["dropped"] = 0;
            j["capture"] = c;
        } else if (name == "capture_figures" && j["capture"].is_object()) {
            j["capture"]["capturing"] = number(in) != 0;
            j["capture"]["records"] = number(in);
            j["capture"]["dropped"] = number(in);
        } else if (name == "monitor") {
            Json m;
            m["uid"] = number(in);
            m["pid"] = number(in);
            m["dropped"] = number(in);
            j["monitors"].push_back(m);
        }
    }
    return j;
}

std::string plain(const Json &v) {
    if (v.is_null()) return "none";
    if (v.is_string()) return bvtext::escaped(v.get<std::string>());
    return v.dump();
}

// An object on one line: "kept 0, dropped 0, unsolicited 0".
std::string pairs(const Json &o) {
    std::string s;
    for (const auto &[key, v] : o.items()) {
        if (!s.empty()) s += ", ";
        s += key + " " + plain(v);
    }
    return s;
}

// The text form: a line per field, named as in JSON; a request kind or a
// monitor on a line of its own under its field's name.
std::string text_of(const Json &j) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &[key, v] : j.items()) {
        if (key == "requests") {
            if (v.empty()) rows.emplace_back(key, "none");
            for (const auto &[kind, c] : v.items()) rows.emplace_back(key + " " + kind, pairs(c));
        } else if (key == "monitors") {
            if (v.empty()) rows.emplace_back(key, "none");
            for (const auto &m : v) rows.emplace_back(key, pairs(m));
        } else if (v.is_object()) {
            rows.emplace_back(key, pairs(v));
        } else {
            rows.emplace_back(key, plain(v));
        }
    }
    size_t width = 0;
    for (const auto &row : rows) width = std::max(width, row.first.size());
    std::string out;
    for (const auto &[key, v] : rows) out += "  " + key + std::string(width - key.size(), ' ') + "  " + v + "\n";
    return out;
}

// Asks the service of the runtime directory of `queue`: its answer, or the
// report of why there is none.
bool ask(int queue, std::string &answer, Report &failure) {
    std::string why;
    const int fd = connect_beside_service(queue, bvmon::status_socket_name(BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP),
                                          "ask", why);
    if (fd < 0) {
        failure = status_failure(kExitTransport, why);
        return false;
    }
    const timeval wait{kAnswerWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> packet(bvmon::kMaxStatus);
    ssize_t n;
    while ((n = ::recv(fd, packet.data(), packet.size(), 0)) < 0 && errno == EINTR) {
    }
    const int e = errno;
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof(bvmon::Header))) {
        failure = status_failure(kExitTransport,
                                 n < 0 ? (e == EAGAIN || e == EWOULDBLOCK
                                              ? "no answer from bootvard within " +
                                                    std::to_string(kAnswerWaitSeconds) + " s"
                                              : std::string("receiving: ") + std::strerror(e))
                                       : std::string("bootvard ended the connection without an answer"));
        return false;
    }
    bvmon::Header h;
    std::memcpy(&h, packet.data(), sizeof h);
    const std::string body(packet.data() + sizeof h, static_cast<size_t>(n) - sizeof h);
    if (h.kind == bvmon::kRefused) {
        failure = status_failure(kExitService, "bootvard refused: " + body);
        return false;
    }
    if (h.kind != bvmon::kStatus) {
        failure = status_failure(kExitService, "bootvard answered with a packet of kind " + std::to_string(h.kind));
        return false;
    }
    answer = body;
    return true;
}

}  // namespace

int Runner::status(const Step &, bool) {
    const Format f = format();
    if (f == Format::value)
        return emit(status_failure(kExitUsage, "--value-only: the status has no one value; use --json"), f);
    int exit = kExitOk;
    if (!open("status", "", exit)) return exit;
    std::string answer;
    Report failure;
    if (!ask(session_.queue(), answer, failure)) return emit(failure, f);
    Report r;
    r.command = "status";
    r.fields = fields_of(answer);
    r.text = text_of(r.fields);
    return emit(r, f);
}

}  // namespace bvctl
