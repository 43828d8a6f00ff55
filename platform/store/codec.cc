// The store's JSON form: parsing with a precise place for every fault, and
// rendering.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "store.h"

namespace bvstore {

namespace {

using json = nlohmann::json;

constexpr const char *kAutocopy = "autocopy";
constexpr const char *kVariables = "variables";
constexpr const char *kSwid = "swid";
constexpr const char *kUris = "uris";

bool printable(char c) { return c > 0x20 && c < 0x7F; }

// One step of a JSON pointer, escaped as pointers require.
std::string step(const std::string &key) {
    std::string out = "/";
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

struct ShapeError {
    std::string pointer;
    std::string what;
};

bool parse_selector(const std::string &key, uint32_t &out) {
    if (key.empty() || key.size() > 10 || !std::all_of(key.begin(), key.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    unsigned long long v = std::strtoull(key.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

Variable variable_of(const json &j, const std::string &at) {
    if (!j.is_object()) throw ShapeError{at, "a variable is an object"};
    Variable v;
    for (auto &[key, value] : j.items()) {
        std::string here = at + step(key);
        if (key == kSwid) {
            if (!value.is_string()) throw ShapeError{here, "the software identifier is a string"};
            v.swid = value.get<std::string>();
            if (v.swid.size() > kTextMax || v.swid.find('\0') != std::string::npos)
                throw ShapeError{here, "the software identifier has at most 255 characters"};
        } else if (key == kUris) {
            if (!value.is_object()) throw ShapeError{here, "uris is an object of selector: URI"};
            for (auto &[sel, uri] : value.items()) {
                std::string there = here + step(sel);
                uint32_t s = 0;
                if (!parse_selector(sel, s))
                    throw ShapeError{there, "a selector is a decimal number from 0 to 4294967295"};
                if (!uri.is_string() || !valid_uri(uri.get<std::string>()))
                    throw ShapeError{there,
                                     "not a valid URI (scheme:rest, at most 255 printable "
                                     "characters without blanks)"};
                v.uris[s] = uri.get<std::string>();
            }
        } else {
            throw ShapeError{here, "unknown key (a variable has \"swid\" and \"uris\")"};
        }
    }
    return v;
}

Store store_of(const json &j) {
    if (!j.is_object()) throw ShapeError{"", "the store is a JSON object"};
    Store s;
    for (auto &[key, value] : j.items()) {
        std::string here = step(key);
        if (key == kAutocopy) {
            if (!value.is_boolean()) throw ShapeError{here, "autocopy is true or false"};
            s.autocopy = value.get<bool>();
        } else if (key == kVariables) {
            if (!value.is_object()) throw ShapeError{here, "variables is an object of name: variable"};
            for (auto &[name, var] : value.items()) {
                std::string there = here + step(name);
                if (!valid_name(name))
                    throw ShapeError{there,
                                     "not a valid variable name (1 to 63 of A-Z a-z 0-9 _ . -)"};
                s.variables[name] = variable_of(var, there);
            }
        } else {
            throw ShapeError{here, "unknown key (the store has \"autocopy\" and \"variables\")"};
        }
    }
    return s;
}

// The parser's message without its own prefix and position, which the
// fault states in its own words.
std::string reason_of(const std::string &msg) {
    auto col = msg.find("column ");
    if (col != std::string::npos) {
        auto colon = msg.find(": ", col);
        if (colon != std::string::npos) return msg.substr(colon + 2);
    }
    auto bracket = msg.find("] ");
    return bracket == std::string::npos ? msg : msg.substr(bracket + 2);
}

}  // namespace

std::string Fault::describe() const {
    if (line != 0)
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
               std::to_string(byte) + "): " + what;
    return "at " + (pointer.empty() ? std::string("/") : pointer) + ": " + what;
}

std::variant<Store, Fault> parse(std::string_view text) {
    json j;
    try {
        j = json::parse(text.begin(), text.end());
    } catch (const json::parse_error &e) {
        // e.byte counts the characters read, the faulty one included.
        size_t byte = std::clamp<size_t>(e.byte, 1, text.size() + 1);
        size_t at = byte - 1;
        size_t line_start = 0;
        if (at > 0) {
            auto nl = text.rfind('\n', at - 1);
            if (nl != std::string_view::npos) line_start = nl + 1;
        }
        Fault f;
        f.what = reason_of(e.what());
        f.byte = byte;
        f.line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        f.column = at - line_start + 1;
        return f;
    }
    try {
        return store_of(j);
    } catch (const ShapeError &e) {
        Fault f;
        f.pointer = e.pointer;
        f.what = e.what;
        return f;
    }
}

std::string render(const Store &store) {
    json vars = json::object();
    for (auto &[name, v] : store.variables) {
        json uris = json::object();
        for (auto &[sel, uri] : v.uris) uris[std::to_string(sel)] = uri;
        vars[name] = json{{kSwid, v.swid}, {kUris, uris}};
    }
    json j{{kAutocopy, store.autocopy}, {kVariables, vars}};
    return j.dump(2) + "\n";
}

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kNameMax &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-';
           });
}

bool valid_uri(std::string_view uri) {
    if (uri.empty() || uri.size() > kTextMax) return false;
    if (!std::all_of(uri.begin(), uri.end(), printable)) return false;
    auto colon = uri.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(uri[0])) return false;
    return std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    });
}

bool valid_image(std::string_view image) {
    return !image.empty() && image.size() <= kTextMax &&
           std::all_of(image.begin(), image.end(), printable);
}

std::string_view image_of(std::string_view uri) {
    auto slash = uri.rfind('/');
    if (slash != std::string_view::npos) return uri.substr(slash + 1);
    auto colon = uri.find(':');
    return colon == std::string_view::npos ? uri : uri.substr(colon + 1);
}

}  // namespace bvstore
