// One answer of the tool, printed as text, as JSON, as a bare value or not
// at all. Values go to standard output, diagnostics to standard error.
#pragma once

#include <bootvar.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace bvctl {

struct Report {
    std::string command;           // the subcommand, "is-set"
    std::string subject;           // what it was about, for messages: the variable name
    std::string mode;              // "sync", "async", or empty
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // in display order
    std::optional<std::string> value;  // what --value-only prints
    std::string summary;           // a sentence for people, text output only
    std::optional<bootvar_result> result;
    int exit = 0;
    std::string error;             // the reason of a failure, for standard error
};

enum class Format { text, json, value, quiet };

// A report rendered: what goes to standard output and to standard error.
struct Rendered {
    std::string out;
    std::string err;
};

// Renders a report: its values in the given format for standard output, and
// its error for standard error unless the format is quiet.
Rendered render(const Report &r, Format format);

// Renders and writes a report.
void print(const Report &r, Format format);

// Prints a diagnostic of the tool itself ("bootvarctl: ...") unless quiet.
void note(Format format, const std::string &what);

// A text shown inside a message: long ones are cut, so that a line stays a
// line.
std::string shown(const std::string &text);

}  // namespace bvctl
