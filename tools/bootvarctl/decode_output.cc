// Printing of captured messages.
#include "decode_output.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "results.h"
#include "text.h"

namespace bvctl::decode {

namespace {

using Json = nlohmann::ordered_json;

// A text as it is shown in a line: quoted, escaped, its quotes too.
std::string quoted(const std::string &t) {
    std::string out = "\"";
    // Quotes get their backslash after escaped() has run, so the backslashes added here are not
    // escaped a second time.
    for (char c : escaped(t)) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string address(uint32_t node, uint32_t sap) {
    std::string s = hex32(node);
    s += ':';
    s += std::to_string(sap);
    return s;
}

// The name of a status, when bootvarctl knows one: the library's, the
// service's, the info library's, or the errno it carries.
std::string status_name(uint32_t code) {
    std::string name = code_name(code);
    // The errno is looked up only when code_name knows nothing and the origin is the system. If
    // errno_name has no answer either, the result stays empty and the callers leave the name out.
    if (name.empty() && origin_of(code) == Origin::system) {
        std::string e = errno_name(errno_of(code));
        if (!e.empty()) name.append("errno ").append(e);
    }
    return name;
}

std::string status_text(uint32_t code) {
    std::string s = hex32(code);
    std::string name = status_name(code);
    if (!name.empty()) s.append(" (").append(name).append(")");
    return s;
}

std::string send_error_text(uint16_t e) {
    std::string name = errno_name(e);
    std::string s = name.empty() ? std::to_string(e) : name;
    s.append(" (").append(std::strerror(e)).append(")");
    return s;
}

// With utc the text has the date and a closing Z; otherwise it is the local time of day alone.
// Microseconds are padded to six digits: 42 prints as .000042, since .42 would read as 420
// milliseconds.
std::string clock_text(Time t, bool utc) {
    struct tm tm {};
    const time_t sec = static_cast<time_t>(t.sec);
    if (utc) ::gmtime_r(&sec, &tm);
    else ::localtime_r(&sec, &tm);
    char buf[64];
    if (utc)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.usec);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      t.usec);
    return buf;
}

std::string field_text(const Field &f) {
    if (f.is_text) return quoted(f.text);
    return f.hex ? hex32(f.number) : std::to_string(f.number);
}

}  // namespace

// Links a reply to its request through a map keyed by opcode, token and both queue addresses.
// Messages must be passed in capture order, as a request has to be stored before its reply looks
// it up. One with token 0 or a send error is neither stored nor looked up.
std::optional<Pair> Pairing::see(uint64_t number, Time t, const Message &m) {
    if (!m.header_read || m.token == 0 || m.send_error != 0) return std::nullopt;
    if (!m.response) {
        const Key key{m.opcode, m.token, m.src_node, m.src_sap, m.dst_node, m.dst_sap};
        // A repeated key overwrites the older request, so a reply pairs with the latest one;
        // order_ then holds the key twice, under both numbers.
        waiting_[key] = {number, t.micros()};
        order_.emplace_back(key, number);
        // Keeps waiting_ bounded too, as each of its entries has one in order_. The number is
        // compared because a key can be reused: if requests 5 and 9 share one, dropping 5 must
        // leave 9 waiting. An answered request is already gone from the map.
        while (order_.size() > kRemembered) {
            auto it = waiting_.find(order_.front().first);
            if (it != waiting_.end() && it->second.number == order_.front().second)
                waiting_.erase(it);
            order_.pop_front();
        }
        return std::nullopt;
    }
    // A reply travels the other way, so destination and source change places to rebuild the key
    // stored for the request.
    const Key key{m.opcode, m.token, m.dst_node, m.dst_sap, m.src_node, m.src_sap};
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return std::nullopt;
    // Copied out before the erase, which invalidates the iterator. A request at 1000 and its reply
    // at 1400 microseconds give 400; a second reply with that key then finds nothing.
    Pair p{it->second.number, t.micros() - it->second.micros};
    waiting_.erase(it);
    return p;
}

std::string text_line(uint64_t number, Time t, const Message &m, const std::optional<Pair> &pair) {
    std::string s = "#";
    s.append(std::to_string(number)).append(" ").append(clock_text(t, false));
    // An unread header ends the line with the first problem only; the full list is printed at the
    // end of the other lines.
    if (!m.header_read) {
        s.append(" malformed: ").append(m.problems.empty() ? "" : m.problems.front());
        return s;
    }
    s.append(m.sent ? " sent " : " received ");
    s.append(address(m.src_node, m.src_sap)).append(" -> ").append(address(m.dst_node, m.dst_sap));
    const char *op = opcode_name(m.opcode);
    if (op) s.append(" ").append(op);
    else s.append(" opcode ").append(std::to_string(m.opcode));
    s.append(m.response ? " reply" : " request");
    s.append(" token=").append(hex32(m.token));
    if (!op) s.append(" ").append(std::to_string(m.size)).append(" bytes");
    if (m.type) {
        const char *tn = type_name(*m.type);
        s.append(" type=").append(std::to_string(*m.type));
        if (tn) s.append(" (").append(tn).append(")");
    }
    // A request's statuses are shown only when it carries any.
    if (m.status && (m.response || *m.status)) s.append(" status=").append(status_text(*m.status));
    if (m.tlv_status && (m.response || *m.tlv_status))
        s.append(" tlv_status=").append(status_text(*m.tlv_status));
    for (const Field &f : m.fields) s.append(" ").append(f.name).append("=").append(field_text(f));
    if (m.send_error) s.append("; not sent: ").append(send_error_text(m.send_error));
    if (pair)
        s.append("; reply to #").append(std::to_string(pair->request)).append(" after ")
            .append(std::to_string(pair->latency_us)).append(" us");
    else if (m.response)
        s.append("; its request is not in the capture");
    if (!m.problems.empty()) {
        s.append("; malformed: ");
        for (size_t i = 0; i < m.problems.size(); ++i)
            s.append(i ? "; " : "").append(m.problems[i]);
    }
    return s;
}

// ordered_json keeps keys in the order of assignment, so moving a statement changes the output.
// Numbers are stored raw, and a _name key joins them only when a name is known.
Json json_of(uint64_t number, Time t, const Message &m, const std::optional<Pair> &pair) {
    Json j;
    j["frame"] = number;
    j["time"] = clock_text(t, true);
    if (m.header_read) {
        j["direction"] = m.sent ? "sent" : "received";
        j["src_node"] = m.src_node;
        j["src_sap"] = m.src_sap;
        j["dst_node"] = m.dst_node;
        j["dst_sap"] = m.dst_sap;
        j["opcode"] = m.opcode;
        if (const char *op = opcode_name(m.opcode)) j["opcode_name"] = op;
        j["token"] = m.token;
        j["response"] = m.response;
        j["size"] = m.size;
        if (m.send_error) {
            j["send_error"] = m.send_error;
            std::string name = errno_name(m.send_error);
            if (!name.empty()) j["send_error_name"] = name;
        }
        if (m.type) {
            j["type"] = *m.type;
            if (const char *tn = type_name(*m.type)) j["type_name"] = tn;
        }
        // An absent status adds no key, but a zero one is written even for a request, where
        // text_line leaves it out.
        auto status = [&](const char *key, const std::optional<uint32_t> &v) {
            if (!v) return;
            j[key] = *v;
            std::string name = status_name(*v);
            if (!name.empty()) j[std::string(key) + "_name"] = name;
        };
        status("status", m.status);
        status("tlv_status", m.tlv_status);
        for (const Field &f : m.fields) {
            if (f.is_text) j[f.name] = f.text;
            else j[f.name] = f.number;
        }
        if (pair) {
            j["request_frame"] = pair->request;
            j["latency_us"] = pair->latency_us;
        }
    }
    // Stands outside the header block so that a frame with an unread header still says what is
    // wrong.
    if (!m.problems.empty()) j["malformed"] = m.problems;
    return j;
}

}  // namespace bvctl::decode
