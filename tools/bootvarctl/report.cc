// Printing of reports.
#include "tools/bootvarctl/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"
#include "common/text/text.h"

namespace bvctl {

// Leaves result, value, fields and summary unset. text_of and the value format decide by exit, not
// by error, so exit must be neither kExitOk nor kExitNo for them to print no values; JSON still
// prints an object, with the error in it.
Report failure(const std::string &command, int exit, const std::string &why,
               const std::string &subject) {
    Report r;
    r.command = command;
    r.subject = subject;
    r.exit = exit;
    r.error = why;
    return r;
}

namespace {

using Json = nlohmann::ordered_json;

// json_line reads this at each call, so the style has to be set before the first report is
// rendered.
JsonStyle g_style = JsonStyle::short_lines;

void put_result(Json &j, bootvar_result code, bool info_asked) {
    bvcodes::put_code(j, "result", code);
    std::string from = bvcodes::source_of(code, info_asked);
    if (!from.empty()) j["result_from"] = from;
    if (bvcodes::origin_of(code) == bvcodes::Origin::system) {
        j["errno"] = bvcodes::errno_of(code);
        std::string en = bvcodes::errno_name(bvcodes::errno_of(code));
        if (!en.empty()) j["errno_name"] = en;
    }
}

// Strings are escaped but get no JSON quotes; a null or a number prints as JSON writes it.
std::string plain(const Json &v) {
    if (v.is_string()) return bvtext::escaped(v.get<std::string>());
    return json_line(v);
}

constexpr std::string_view kHex = "_hex";

// The hex form that stands beside a number ("node" and "node_hex"): in
// text the number is shown in it, on one line.
const Json *hex_form(const Json &fields, const std::string &key) {
    auto it = fields.find(key + std::string(kHex));
    return it != fields.end() && it->is_string() ? &*it : nullptr;
}

bool is_hex_form(const Json &fields, const std::string &key) {
    // The key must be longer than the suffix and its partner must exist: "node_hex" is left out
    // only beside "node", and alone it gets a row of its own.
    return key.size() > kHex.size() && key.ends_with(kHex) &&
           fields.contains(key.substr(0, key.size() - kHex.size()));
}

// A failure has no values to show: its report is the diagnostic alone.
std::string text_of(const Report &r) {
    std::string out;
    if (r.exit != kExitOk && r.exit != kExitNo) return out;
    if (!r.summary.empty()) out += bvtext::escaped(r.summary) + "\n";
    // Ready text replaces the result row as well as the fields; only the summary still precedes
    // it.
    if (r.text) return out + *r.text;
    // Starts at 6, the length of "result", because that row is not among the fields. line()
    // subtracts unsigned sizes, so a key longer than width would wrap around to a huge padding.
    size_t width = r.result ? sizeof "result" - 1 : 0;
    for (const auto &[key, v] : r.fields.items())
        if (!is_hex_form(r.fields, key)) width = std::max(width, key.size());
    auto line = [&](const std::string &key, const std::string &v) {
        out += "  " + key + std::string(width - key.size(), ' ') + "  " + v + "\n";
    };
    for (const auto &[key, v] : r.fields.items()) {
        if (is_hex_form(r.fields, key)) continue;
        const Json *hex = hex_form(r.fields, key);
        line(key, plain(hex ? *hex : v));
    }
    if (r.result) line("result", bvcodes::describe(*r.result));
    return out;
}

std::string json_of(const Report &r) {
    Json j;
    j["command"] = r.command;
    if (!r.mode.empty()) j["mode"] = r.mode;
    // An answer of no is still ok; a script tells it from yes by "exit".
    j["ok"] = r.exit == kExitOk || r.exit == kExitNo;
    // Fields share the top level with the fixed members: one named "mode" would overwrite the
    // value set above, one named "exit" would be overwritten below.
    for (const auto &[key, v] : r.fields.items()) j[key] = v;
    if (r.result) put_result(j, *r.result, r.info_asked);
    if (!r.error.empty()) j["error"] = r.error;
    j["exit"] = r.exit;
    return json_line(j) + "\n";
}

// 0, or the errno of the failed write.
int write_all(FILE *f, const std::string &s) {
    // Cleared so that an earlier call's errno is not reported; where stdio sets none, EIO keeps
    // the return value non-zero.
    errno = 0;
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f) != s.size()) return errno ? errno : EIO;
    // Output may sit in the buffer until here, so a full disk can show up only at the flush.
    if (std::fflush(f) != 0) return errno ? errno : EIO;
    return 0;
}

}  // namespace

bool write_out(const std::string &text) {
    int err = write_all(stdout, text);
    if (err == 0) return true;
    write_all(stderr, std::string("bootvarctl: cannot write to standard output: ") +
                          std::strerror(err) + "\n");
    return false;
}

void note(Format format, const std::string &what) {
    if (format == Format::quiet) return;
    // Puts buffered output ahead of the diagnostic when both streams go to one place.
    std::fflush(stdout);
    write_all(stderr, "bootvarctl: " + bvtext::escaped(what) + "\n");
}

void set_json_style(JsonStyle style) { g_style = style; }

std::string json_line(const Json &j) {
    const int indent = g_style == JsonStyle::pretty ? 2 : -1;
    // The library's default handler throws on invalid UTF-8.
    return bvtext::json_safe(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Rendered render(const Report &r, Format format) {
    Rendered out;
    if (format == Format::quiet) return out;
    switch (format) {
    case Format::text:
        out.out = text_of(r);
        break;
    case Format::json:
        out.out = json_of(r);
        break;
    case Format::value:
        // Leaves the switch only: the error is still rendered below.
        if (r.exit != kExitOk && r.exit != kExitNo) break;
        if (r.value) out.out = bvtext::escaped(*r.value) + "\n";
        for (const std::string &v : r.values) out.out += bvtext::escaped(v) + "\n";
        break;
    case Format::quiet:
        break;
    }
    if (!r.error.empty()) {
        std::string where = r.command;
        if (!r.subject.empty()) where += " " + bvtext::shown(r.subject);
        // Appended, not "text" + string: GCC 12 at -O3 warns falsely of an
        // overlapping copy (-Wrestrict) in the inlined prepend of the latter.
        out.err = "bootvarctl: ";
        out.err += where + ": " + bvtext::escaped(r.error) + "\n";
    }
    return out;
}

int emit(const Report &r, Format format) {
    Rendered out = render(r, format);
    // On failure the report's own error is not printed, and kExitOutput replaces its exit status.
    if (!write_out(out.out)) return kExitOutput;
    write_all(stderr, out.err);
    return r.exit;
}

}  // namespace bvctl
