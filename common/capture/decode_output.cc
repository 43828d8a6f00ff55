// Printing of captured messages.
#include "common/capture/decode_output.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/codes/results.h"
#include "common/text/text.h"

namespace bvdecode {

namespace {

using Json = nlohmann::ordered_json;

// A text as it is shown in a line: quoted, escaped, its quotes too.
std::string quoted(const std::string &t) {
    std::string out = "\"";
    for (char c : bvtext::escaped(t)) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string address(uint32_t node, uint32_t sap) {
    std::string s = bvcodes::hex32(node);
    s += ':';
    s += std::to_string(sap);
    return s;
}

// The name of a status, when bootvarctl knows one: the library's, the
// service's, the info library's, or the errno it carries.
std::string status_name(uint32_t code) {
    std::string name = bvcodes::code_name(code);
    if (name.empty() && bvcodes::origin_of(code) == bvcodes::Origin::system) {
        std::string e = bvcodes::errno_name(bvcodes::errno_of(code));
        if (!e.empty()) name.append("errno ").append(e);
    }
    return name;
}

std::string status_text(uint32_t code) {
    std::string s = bvcodes::hex32(code);
    std::string name = status_name(code);
    if (!name.empty()) s.append(" (").append(name).append(")");
    return s;
}

std::string send_error_text(uint16_t e) {
    std::string name = bvcodes::errno_name(e);
    std::string s = name.empty() ? std::to_string(e) : name;
    s.append(" (").append(std::strerror(e)).append(")");
    return s;
}

// A date and a time of day.
struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// The UTC date of `sec` seconds since 1970, for every 64-bit value: days
// to a date in the proleptic Gregorian calendar by eras of 400 years.
Civil utc(int64_t sec) {
    constexpr int64_t kDay = 86400, kEra = 146097;  // days in 400 years
    int64_t days = sec / kDay, rem = sec % kDay;
    if (rem < 0) {
        rem += kDay;
        --days;
    }
    days += 719468;  // from 0000-03-01, so that a leap day ends its year
    const int64_t era = (days >= 0 ? days : days - (kEra - 1)) / kEra;
    const auto doe = static_cast<unsigned>(days - era * kEra);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem / 60 % 60);
    c.second = static_cast<unsigned>(rem % 60);
    return c;
}

// The local time of day, through the C library's time zone rules; UTC for
// a time beyond what it converts.
Civil local(int64_t sec) {
    if (sec >= std::numeric_limits<time_t>::min() && sec <= std::numeric_limits<time_t>::max()) {
        const auto t = static_cast<time_t>(sec);
        struct tm tm {};
        if (::localtime_r(&t, &tm))
            return Civil{int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                         static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
    }
    return utc(sec);
}

std::string clock_text(Time t) {
    const Civil c = local(t.sec);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", c.hour, c.minute, c.second, t.usec);
    return buf;
}

std::string iso_text(Time t) {
    const Civil c = utc(t.sec);
    const auto year = static_cast<long long>(c.year);
    char buf[64];
    std::snprintf(buf, sizeof buf,
                  year >= 0 && year <= 9999 ? "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ"
                                            : "%+05lld-%02u-%02uT%02u:%02u:%02u.%06uZ",
                  year, c.month, c.day, c.hour, c.minute, c.second, t.usec);
    return buf;
}

// A time in microseconds since 1970, when 64 bits hold it: within about
// 292,000 years of 1970. A time beyond that (as far as a pcapng offset can
// put one) is no time a capture was taken at, and has no latency.
std::optional<int64_t> micros_since_1970(Time t) {
    // Before 1970 the whole seconds are counted one short, so that the last
    // of them, whose microseconds bring the sum back within 64 bits, is not
    // refused as soon as it is multiplied.
    const bool before = t.sec < 0;
    const int64_t sec = before ? t.sec + 1 : t.sec;
    const int64_t usec = before ? int64_t{t.usec} - 1000000 : int64_t{t.usec};
    int64_t us = 0, total = 0;
    if (__builtin_mul_overflow(sec, 1000000, &us) || __builtin_add_overflow(us, usec, &total))
        return std::nullopt;
    return total;
}

// b - a in microseconds, when 64 bits hold both times and the difference.
std::optional<int64_t> micros_between(Time a, Time b) {
    const auto from = micros_since_1970(a), to = micros_since_1970(b);
    int64_t total = 0;
    if (!from || !to || __builtin_sub_overflow(*to, *from, &total)) return std::nullopt;
    return total;
}

std::string problems_text(const Message &m) {
    std::string s;
    for (size_t i = 0; i < m.problems.size(); ++i) s.append(i ? "; " : "").append(m.problems[i]);
    return s;
}

std::string field_text(const Field &f) {
    if (f.is_text) return quoted(f.text);
    return f.hex ? bvcodes::hex32(f.number) : std::to_string(f.number);
}

}  // namespace

std::optional<Pair> Pairing::see(uint64_t number, Time t, const Message &m) {
    if (!m.header_read || m.token == 0 || m.send_error != 0) return std::nullopt;
    if (!m.response) {
        const Key key{m.opcode, m.token, m.src_node, m.src_sap, m.dst_node, m.dst_sap};
        waiting_[key] = {number, t};
        order_.emplace_back(key, number);
        while (order_.size() > kRemembered) {
            auto it = waiting_.find(order_.front().first);
            if (it != waiting_.end() && it->second.number == order_.front().second)
                waiting_.erase(it);
            order_.pop_front();
        }
        return std::nullopt;
    }
    const Key key{m.opcode, m.token, m.dst_node, m.dst_sap, m.src_node, m.src_sap};
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return std::nullopt;
    Pair p{it->second.number, micros_between(it->second.time, t)};
    waiting_.erase(it);
    return p;
}

Words words(const Message &m, const std::optional<Pair> &pair) {
    Words w;
    if (!m.header_read) {
        w.notes.push_back("malformed: " + problems_text(m));
        return w;
    }
    w.header = true;
    w.direction = m.sent ? "sent" : "received";
    w.from = address(m.src_node, m.src_sap);
    w.to = address(m.dst_node, m.dst_sap);
    const char *op = opcode_name(m.opcode);
    w.operation = op ? op : "opcode " + std::to_string(m.opcode);
    w.role = m.response ? "reply" : "request";
    // Room for the token, the size, the type, both statuses and the fields at once.
    w.fields.reserve(m.fields.size() + 5);
    w.fields.push_back({"token", bvcodes::hex32(m.token)});
    if (!op) w.fields.push_back({"", std::to_string(m.size) + " bytes"});
    if (m.type) {
        std::string v = std::to_string(*m.type);
        if (const char *tn = type_name(*m.type)) v.append(" (").append(tn).append(")");
        w.fields.push_back({"type", std::move(v)});
    }
    // A request's statuses are shown only when it carries any.
    if (m.status && (m.response || *m.status))
        w.fields.push_back({"status", status_text(*m.status)});
    if (m.tlv_status && (m.response || *m.tlv_status))
        w.fields.push_back({"tlv_status", status_text(*m.tlv_status)});
    for (const Field &f : m.fields) w.fields.push_back({f.name, field_text(f)});
    if (m.send_error) w.notes.push_back("not sent: " + send_error_text(m.send_error));
    if (pair) {
        std::string note = "reply to #" + std::to_string(pair->request);
        if (pair->latency_us)
            note.append(" after ").append(std::to_string(*pair->latency_us)).append(" us");
        else
            note.append(" after a time out of range");
        w.notes.push_back(std::move(note));
    }
    else if (m.response)
        w.notes.push_back("its request is not in the capture");
    if (!m.problems.empty()) w.notes.push_back("malformed: " + problems_text(m));
    return w;
}

void append_words(std::string &line, const Words &w) {
    if (w.header) {
        line.append(w.direction).append(" ").append(w.from).append(" -> ").append(w.to);
        line.append(" ").append(w.operation).append(" ").append(w.role);
        for (const Word &f : w.fields) {
            line += ' ';
            if (!f.name.empty()) line.append(f.name).append("=");
            line.append(f.value);
        }
    }
    for (size_t i = 0; i < w.notes.size(); ++i)
        line.append(i || w.header ? "; " : "").append(w.notes[i]);
}

std::string text_line(uint64_t number, Time t, const Message &m, const std::optional<Pair> &pair) {
    std::string s;
    s.reserve(256);  // most lines, at once
    s += '#';
    s.append(std::to_string(number)).append(" ").append(clock_text(t)).append(" ");
    append_words(s, words(m, pair));
    return s;
}

Json json_of(uint64_t number, Time t, const Message &m, const std::optional<Pair> &pair) {
    Json j = Json::object();
    // Room for every key at once (a check-image-uri reply with both
    // statuses has 37), rather than growing the object key by key.
    j.get_ref<Json::object_t &>().reserve(40);
    j["frame"] = number;
    j["time"] = iso_text(t);
    if (m.header_read) {
        auto node = [&](const char *key, uint32_t v) {
            j[key] = v;
            j[std::string(key) + "_hex"] = bvcodes::hex32(v);
        };
        j["direction"] = m.sent ? "sent" : "received";
        node("src_node", m.src_node);
        j["src_sap"] = m.src_sap;
        node("dst_node", m.dst_node);
        j["dst_sap"] = m.dst_sap;
        j["opcode"] = m.opcode;
        if (const char *op = opcode_name(m.opcode)) j["opcode_name"] = op;
        node("token", m.token);
        j["response"] = m.response;
        j["size"] = m.size;
        if (m.send_error) {
            j["send_error"] = m.send_error;
            std::string name = bvcodes::errno_name(m.send_error);
            if (!name.empty()) j["send_error_name"] = name;
            j["send_error_text"] = std::strerror(m.send_error);
        }
        if (m.type) {
            j["type"] = *m.type;
            if (const char *tn = type_name(*m.type)) j["type_name"] = tn;
        }
        if (m.status) bvcodes::put_code(j, "status", *m.status);
        if (m.tlv_status) bvcodes::put_code(j, "tlv_status", *m.tlv_status);
        for (const Field &f : m.fields) {
            if (f.is_text) {
                j[f.name] = f.text;
            } else {
                j[f.name] = f.number;
                if (f.hex) j[f.name + "_hex"] = bvcodes::hex32(f.number);
            }
        }
        if (pair) {
            j["request_frame"] = pair->request;
            if (pair->latency_us) j["latency_us"] = *pair->latency_us;
            else j["latency_out_of_range"] = true;
        }
    }
    if (!m.problems.empty()) j["malformed"] = m.problems;
    return j;
}

}  // namespace bvdecode
