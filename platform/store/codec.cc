// The store's JSON form: parsing straight into the store's own structures,
// with a precise place for every fault, and rendering.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "json_reader.h"
#include "store.h"

namespace bvstore {

namespace {

constexpr std::string_view kAutocopy = "autocopy";
constexpr std::string_view kVariables = "variables";
constexpr std::string_view kSwid = "swid";
constexpr std::string_view kUris = "uris";

constexpr const char *kGivenTwice = "given twice (each key may appear once)";

// Bytes of 0x80 and above fail too: where char is signed they are negative and miss the lower
// bound, where it is unsigned they miss the upper one. So text that passes is plain ASCII, without
// blanks, NUL or DEL.
bool printable(char c) { return c > 0x20 && c < 0x7F; }

bool parse_selector(std::string_view key, uint32_t &out) {
    // Ten digits at most, so strtoull cannot overflow: the largest input, 9999999999, still fits
    // and is refused by the range check below. Leading zeros count towards the ten: "0000000007"
    // is 7, while the same with one more zero is refused. The digit test also keeps out the signs
    // and blanks that strtoull would accept.
    if (key.empty() || key.size() > 10 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long v = std::strtoull(std::string(key).c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Reads a store text into a Store as it goes: the text is never held as a
// document tree, so the memory a store takes is about that of its contents.
class StoreReader final : public JsonReader {
  public:
    Store store;

  private:
    // The object being read, innermost last.
    enum class In { Root, Variables, Variable, Uris };
    // The value that comes next, as the key before it says.
    enum class Want { Root, Autocopy, Variables, Variable, Swid, Uris, Uri };

    static const char *expected(Want w) {
        switch (w) {
        case Want::Root:
            return "the store is a JSON object";
        case Want::Autocopy:
            return "autocopy is true or false";
        case Want::Variables:
            return "variables is an object of name: variable";
        case Want::Variable:
            return "a variable is an object";
        case Want::Swid:
            return "the software identifier is a string";
        case Want::Uris:
            return "uris is an object of selector: URI";
        case Want::Uri:
            // Leaves the switch for the return below, so the URI message also serves as the
            // function's last return.
            break;
        }
        return "not a valid URI (scheme:rest, at most 255 printable characters without blanks)";
    }

    void scalar(Scalar v) override {
        const bool text = v.kind == Scalar::Kind::String;
        switch (want_) {
        case Want::Autocopy:
            if (v.kind != Scalar::Kind::Boolean) return fail(expected(want_));
            store.autocopy = v.boolean;
            return;
        case Want::Swid:
            if (!text) return fail(expected(want_));
            if (v.text->size() > kTextMax || v.text->find('\0') != std::string::npos)
                return fail("the software identifier has at most 255 characters, none of them NUL");
            var_->swid = std::move(*v.text);
            return;
        case Want::Uri:
            if (!text || !valid_uri(*v.text)) return fail(expected(want_));
            var_->uris.emplace(selector_, std::move(*v.text));
            return;
        default:
            return fail(expected(want_));
        }
    }

    // Arrays have no place in a store, so in_ holds objects only. in_ and seen_ grow together here
    // and shrink together in close(); a refused value returns before either has changed.
    void open(bool object) override {
        if (!object) return fail(expected(want_));
        switch (want_) {
        case Want::Root:
            in_.push_back(In::Root);
            break;
        case Want::Variables:
            in_.push_back(In::Variables);
            break;
        case Want::Variable:
            in_.push_back(In::Variable);
            break;
        case Want::Uris:
            in_.push_back(In::Uris);
            break;
        default:
            return fail(expected(want_));
        }
        seen_.push_back(0);
    }

    // A key known to its object, once only: its bit among `seen`.
    bool once(unsigned bit) {
        // The bits have a meaning only within their own object: 1 is "autocopy" in the root but
        // "swid" in a variable. Each open object has its own entry in seen_, so a second variable
        // may have a "swid" again.
        if (seen_.back() & bit) {
            fail(kGivenTwice);
            return false;
        }
        seen_.back() |= bit;
        return true;
    }

    void key_of(std::string &key) override {
        switch (in_.back()) {
        case In::Root:
            if (key == kAutocopy) {
                if (once(1)) want_ = Want::Autocopy;
            } else if (key == kVariables) {
                if (once(2)) want_ = Want::Variables;
            } else {
                fail("unknown key (the store has \"autocopy\" and \"variables\")");
            }
            return;
        case In::Variables: {
            if (!valid_name(key)) return fail("not a valid variable name (1 to 63 of A-Z a-z 0-9 _ . -)");
            auto [it, fresh] = store.variables.try_emplace(key);
            if (!fresh) return fail(kGivenTwice);
            var_ = &it->second;
            want_ = Want::Variable;
            return;
        }
        case In::Variable:
            if (key == kSwid) {
                if (once(1)) want_ = Want::Swid;
            } else if (key == kUris) {
                if (once(2)) want_ = Want::Uris;
            } else {
                fail("unknown key (a variable has \"swid\" and \"uris\")");
            }
            return;
        case In::Uris:
            if (!parse_selector(key, selector_))
                return fail("a selector is a decimal number from 0 to 4294967295");
            // "7" and "007" are one selector.
            if (var_->uris.count(selector_)) return fail(kGivenTwice);
            want_ = Want::Uri;
            return;
        }
    }

    void close() override {
        in_.pop_back();
        seen_.pop_back();
    }

    void abandon() override {
        var_ = nullptr;
        store = Store{};
    }

    std::vector<In> in_;
    std::vector<unsigned> seen_;  // the known keys met in each open object
    Want want_ = Want::Root;
    Variable *var_ = nullptr;
    uint32_t selector_ = 0;
};

void put_string(std::string &out, const std::string &s) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::variant<Store, Fault> parse(std::string_view text) {
    StoreReader reader;
    if (auto fault = read_json(text, reader)) return std::move(*fault);
    return std::move(reader.store);
}

// Written as it goes, in the layout of a JSON dump indented by two.
std::string render(const Store &store) {
    std::string out = "{\n  \"autocopy\": ";
    out += store.autocopy ? "true" : "false";
    out += ",\n  \"variables\": {";
    bool first = true;
    for (const auto &[name, v] : store.variables) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        put_string(out, name);
        out += ": {\n      \"swid\": ";
        put_string(out, v.swid);
        out += ",\n      \"uris\": {";
        bool first_uri = true;
        for (const auto &[sel, uri] : v.uris) {
            out += first_uri ? "\n        \"" : ",\n        \"";
            first_uri = false;
            out += std::to_string(sel);
            out += "\": ";
            put_string(out, uri);
        }
        out += first_uri ? "}\n    }" : "\n      }\n    }";
    }
    out += first ? "}\n}\n" : "\n  }\n}\n";
    return out;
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
    // The first colon ends the scheme, which must start with a letter: "a/b:c" fails because of
    // the slash before the colon, and "7:x" because of its first character. The rest may be empty
    // or hold more colons.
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
    // The last slash wins over a colon: "x:/d/a:b" gives "a:b", "x:a" gives "a", and text with
    // neither is returned whole. A URI ending in a slash gives an empty view, which valid_image()
    // refuses. The result points into `uri` and lives no longer than its characters.
    auto slash = uri.rfind('/');
    if (slash != std::string_view::npos) return uri.substr(slash + 1);
    auto colon = uri.find(':');
    return colon == std::string_view::npos ? uri : uri.substr(colon + 1);
}

}  // namespace bvstore
