// One answer of the tool, printed as text, as JSON, as a bare value or not
// at all. Values go to standard output, diagnostics to standard error. Texts
// are kept as they came and escaped only here, where they are printed.
#pragma once

#include <bootvar.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bvctl {

struct Report {
    std::string command;           // the subcommand, "is-set"
    std::string subject;           // what it was about, for messages: the variable name
    std::string mode;              // "sync", "async", or empty
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // in display order
    std::optional<std::string> value;  // what --value-only prints
    std::vector<std::string> values;   // or these, one line each (a list)
    std::string summary;           // a sentence for people, text output only
    // The text form of a report whose fields do not fit lines of a key and
    // a value (a list), already escaped; shown in place of the fields.
    std::optional<std::string> text;
    std::optional<bootvar_result> result;
    bool info_asked = false;       // the result may come from the info library too
    int exit = 0;
    std::string error;             // the reason of a failure, for standard error
};

// A command's failure: its exit status and why, for standard error (and
// the JSON object's "error"), about `subject` when there is one.
Report failure(const std::string &command, int exit, const std::string &why,
               const std::string &subject = {});

enum class Format { text, json, value, quiet };

// A report rendered: what goes to standard output and to standard error.
struct Rendered {
    std::string out;
    std::string err;
};

// Renders a report: its values in the given format for standard output, and
// its error for standard error unless the format is quiet.
Rendered render(const Report &r, Format format);

// Renders and writes a report. Its exit status, or kExitOutput when standard
// output could not be written.
int emit(const Report &r, Format format);

// Writes to standard output; false, after saying so on standard error, when
// that failed.
bool write_out(const std::string &text);

// Prints a diagnostic of the tool itself ("bootvarctl: ...") unless quiet.
void note(Format format, const std::string &what);

// How JSON objects are printed: one line each (--json, --json=short), or
// indented over several lines (--json=pretty). Set once, for every command.
enum class JsonStyle { short_lines, pretty };
void set_json_style(JsonStyle style);

// A JSON object as the tool prints it, without its last newline: on one
// line, or indented with the pretty style. Texts from the wire are bytes,
// not necessarily UTF-8: invalid sequences are replaced, and what a
// terminal would obey is escaped.
std::string json_line(const nlohmann::ordered_json &j);

}  // namespace bvctl
