// The store's JSON form: reading straight into a snapshot, with a precise
// place for every fault, and rendering.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/store/json_reader.h"
#include "common/store/snapshot.h"
#include "common/store/snapshot_builder.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

constexpr std::string_view kAutocopy = "autocopy";
constexpr std::string_view kVariables = "variables";
constexpr std::string_view kSwid = "swid";
constexpr std::string_view kUris = "uris";

constexpr const char *kGivenTwice = "given twice (each key may appear once)";
constexpr const char *kOutOfMemory = "out of memory while reading the text";

// Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7E), so non-ASCII text is refused.
bool printable(char c) { return c > 0x20 && c < 0x7F; }

bool parse_selector(std::string_view key, uint32_t &out) {
    // The digit test keeps out the signs and blanks that strtoull() would take. Ten digits at
    // most, leading zeros included, cannot overflow 64 bits, so the range test below sees the true
    // value: 4294967296 is parsed whole and then refused.
    if (key.empty() || key.size() > 10 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long v = std::strtoull(std::string(key).c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Reads a store text into a snapshot as it goes: the text is never held as
// a document tree. Keys given twice are found once the text is read (see
// SnapshotBuilder::finish), except those a variable knows by name.
class StoreReader final : public JsonReader {
  public:
    // Public because Snapshot::read() finishes it once the text has been read.
    SnapshotBuilder built;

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
            break;
        }
        return "not a valid URI (scheme:rest, at most 255 printable characters without blanks)";
    }

    // Judges a value by want_, which the key before it set. Where an object is due, a scalar ends
    // in the default case and is told what belongs there.
    void scalar(Scalar v) override {
        const bool text = v.kind == Scalar::Kind::String;
        switch (want_) {
        case Want::Autocopy:
            if (v.kind != Scalar::Kind::Boolean) return fail(expected(want_));
            built.autocopy(v.boolean);
            return;
        case Want::Swid:
            if (!text) return fail(expected(want_));
            if (v.text->size() > kTextMax || v.text->find('\0') != std::string::npos)
                return fail("the software identifier has at most 255 characters, none of them NUL");
            built.swid(*v.text);
            return;
        case Want::Uri:
            if (!text || !valid_uri(*v.text)) return fail(expected(want_));
            built.uri(key_, selector_, *v.text);
            return;
        default:
            return fail(expected(want_));
        }
    }

    void open(bool object) override {
        // No value in a store is an array, so an array fails whatever is wanted.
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
        // Each object starts with no keys met. This push pairs with the one on in_ above, and
        // close() pops both.
        seen_.push_back(0);
    }

    // A key known to its object, once only: its bit among `seen`.
    bool once(unsigned bit) {
        // Root and variable objects both use bits 1 and 2; they don't clash because each open
        // object has its own mask.
        if (seen_.back() & bit) {
            fail(kGivenTwice);
            return false;
        }
        seen_.back() |= bit;
        return true;
    }

    // Chooses what the next value must be from the innermost open object. It reads in_.back(), so
    // it may be called only while an object is open.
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
            // The builder is told the name before the variable's object opens; the swid() and
            // uri() calls that follow carry no variable name and rely on this order.
            built.variable(key);
            want_ = Want::Variable;
            return;
        }
        case In::Variable:
            // The two keys may come in either order, and nothing here or in close() demands that
            // either is present.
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
            // "7" and "007" are one selector: the builder finds both.
            key_ = std::move(key);
            want_ = Want::Uri;
            return;
        }
    }

    // want_ needs no reset, since the next key sets it. After a variable closes, in_.back() is
    // Variables again and the next key is taken as a name.
    void close() override {
        in_.pop_back();
        seen_.pop_back();
    }

    void abandon() override { built.abandon(); }

    // Grows and shrinks in step with seen_, to at most four entries: root, variables, one
    // variable, its uris.
    std::vector<In> in_;
    std::vector<unsigned> seen_;  // the known keys met in each open object
    Want want_ = Want::Root;
    std::string key_;  // of the URI being read, as written
    // Set together with key_ by key_of() and used by scalar() for the URI that follows.
    uint32_t selector_ = 0;
};

// The fault of memory running out, in words when there is memory for them.
Fault out_of_memory() {
    Fault f;
    try {
        // Copying the words may itself need memory; if that fails, the fault goes out with its
        // text empty instead of throwing from the handler.
        f.what = kOutOfMemory;
    } catch (const std::bad_alloc &) {
    }
    return f;
}

void put_string(std::string &out, std::string_view s) {
    // dump() adds the quotes and escapes. With the replace handler, bytes that are not UTF-8
    // become U+FFFD, where the default handler would throw.
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a store's text as it goes, in pieces of about kPiece bytes handed
// to `out`: readable, in the layout of a JSON dump indented by two, or
// compact, without a blank and without the keys that hold nothing.
class Writer {
  public:
    // Keeps a reference to `out`, so the function object must outlive the writer; a temporary made
    // from a lambda in the constructor call would not.
    Writer(bool compact, const std::function<int(std::string_view)> &out) : compact_(compact), out_(out) {}

    void begin(bool autocopy) {
        buf_ = "{";
        // Compact form drops a false autocopy, and first_var_ then stays true so that no comma
        // leads. An empty store comes out as "{}".
        if (!compact_ || autocopy) {
            put(compact_ ? "\"autocopy\":" : "\n  \"autocopy\": ");
            buf_ += autocopy ? "true" : "false";
            first_var_ = false;  // the comma before "variables"
        }
        in_variables_ = false;
    }
    void variable(std::string_view name, std::string_view swid) {
        // A variable is closed when the next one starts or at end(), because until then more URIs
        // may follow.
        end_variable();
        if (!in_variables_) {
            put(first_var_ ? "" : ",");
            put(compact_ ? "\"variables\":{" : "\n  \"variables\": {");
            in_variables_ = true;
            first_var_ = true;
        }
        put(first_var_ ? (compact_ ? "" : "\n    ") : (compact_ ? "," : ",\n    "));
        first_var_ = false;
        put_string(buf_, name);
        put(compact_ ? ":{" : ": {\n      \"swid\": ");
        first_key_ = true;
        // The readable form has written the "swid" key already, so its value must follow even when
        // empty.
        if (!compact_ || !swid.empty()) {
            if (compact_) put("\"swid\":");
            put_string(buf_, swid);
            first_key_ = false;
        }
        if (!compact_) put(",\n      \"uris\": {");
        in_var_ = true;
        first_uri_ = true;
    }
    void uri(uint32_t selector, std::string_view uri) {
        // Compact form opens "uris" at the first URI, so a variable without any has no such key;
        // the readable form opened it in variable().
        if (first_uri_ && compact_) put(first_key_ ? "\"uris\":{" : ",\"uris\":{");
        put(first_uri_ ? (compact_ ? "\"" : "\n        \"") : (compact_ ? ",\"" : ",\n        \""));
        first_uri_ = false;
        buf_ += std::to_string(selector);
        put(compact_ ? "\":" : "\": ");
        put_string(buf_, uri);
        flush_if_full();
    }
    // Must be the last call: it closes what is open and hands over the remainder, however small.
    // Returns the first nonzero result of `out`, or 0.
    int end() {
        end_variable();
        if (in_variables_) put(compact_ ? "}" : "\n  }");
        else if (!compact_) put(first_var_ ? "\n  \"variables\": {}" : ",\n  \"variables\": {}");
        put(compact_ ? "}" : "\n}\n");
        if (!err_ && !buf_.empty()) err_ = out_(buf_);
        buf_.clear();
        return err_;
    }
    int error() const { return err_; }

  private:
    static constexpr size_t kPiece = 64u << 10;

    void put(std::string_view s) { buf_ += s; }
    void end_variable() {
        if (!in_var_) return;
        // Without a URI, compact form never opened "uris", so one brace closes the variable;
        // otherwise two are needed.
        if (compact_) put(first_uri_ ? "}" : "}}");
        else put(first_uri_ ? "}\n    }" : "\n      }\n    }");
        in_var_ = false;
        flush_if_full();
    }
    void flush_if_full() {
        // Tested after a whole URI or variable is written, so a piece can be somewhat larger than
        // kPiece.
        if (buf_.size() < kPiece) return;
        if (!err_) err_ = out_(buf_);
        // Cleared after an error too, so that the text still being produced is dropped and doesn't
        // pile up.
        buf_.clear();
    }

    const bool compact_;
    const std::function<int(std::string_view)> &out_;
    std::string buf_;
    int err_ = 0;
    bool in_variables_ = false, in_var_ = false;
    // first_var_ has two uses: until "variables" is opened it says whether the root has no key
    // yet, and from then on whether no variable has been written.
    bool first_var_ = true, first_key_ = true, first_uri_ = true;
};

}  // namespace

std::variant<Snapshot, Fault> Snapshot::read(std::string &&text) {
    try {
        StoreReader reader;
        std::optional<Fault> fault = read_json(text, reader);
        // A fault of the text itself is told with its place in the text.
        if (fault && fault->line != 0) return std::move(*fault);
        // Swapping frees the text's memory, which clear() need not do, before finish() does its
        // work. A fault without a line goes to finish() along with what was built.
        std::string().swap(text);
        return reader.built.finish(std::move(fault));
    } catch (const std::bad_alloc &) {
    }
    // The reader is already destroyed here; freeing the text as well leaves more room for the
    // words of the fault.
    std::string().swap(text);
    return out_of_memory();
}

std::variant<Snapshot, Fault> Snapshot::of(const Store &store) {
    try {
        // Going through the text puts a Store under the same checks as a file, so a bad name or
        // URI in it comes back as a Fault.
        return read(render(store));
    } catch (const std::bad_alloc &) {
    }
    return out_of_memory();
}

std::variant<Store, Fault> parse(std::string_view text) {
    try {
        // read() consumes its string, hence the copy of the caller's view.
        auto read = Snapshot::read(std::string(text));
        if (auto *f = std::get_if<Fault>(&read)) return std::move(*f);
        return std::get<Snapshot>(read).to_store();
    } catch (const std::bad_alloc &) {
    }
    return out_of_memory();
}

std::string render(const Store &store) {
    std::string text;
    // Named and declared before the writer, which holds a reference to it. It returns 0 each time,
    // so the result of end() carries nothing.
    const std::function<int(std::string_view)> out = [&](std::string_view piece) {
        text += piece;
        return 0;
    };
    Writer w(false, out);
    w.begin(store.autocopy);
    for (const auto &[name, v] : store.variables) {
        w.variable(name, v.swid);
        for (const auto &[selector, uri] : v.uris) w.uri(selector, uri);
    }
    w.end();
    return text;
}

int render(const Snapshot &snapshot, bool compact, const std::function<int(std::string_view)> &out) {
    Writer w(compact, out);
    w.begin(snapshot.autocopy());
    // The error is looked at once per variable; the URIs of the current one are still rendered,
    // but `out` is not called again.
    for (size_t i = 0; i < snapshot.size() && !w.error(); ++i) {
        const Snapshot::Var v = snapshot.at(i);
        w.variable(v.name(), v.swid());
        for (size_t k = 0; k < v.uri_count(); ++k) {
            auto [selector, uri] = v.uri_at(k);
            w.uri(selector, uri);
        }
    }
    return w.end();
}

size_t rendered_size(const Snapshot &snapshot, bool compact) {
    size_t size = 0;
    // Runs the real rendering and counts its bytes, so the size agrees with what render() hands
    // out for the same arguments, without holding the whole text.
    render(snapshot, compact, [&](std::string_view piece) {
        size += piece.size();
        return 0;
    });
    return size;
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
    // The scheme must not be empty, but the rest may be: ":x" fails and "a:" passes.
    if (colon == 0 || colon == std::string_view::npos) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(uri[0])) return false;
    // Checks up to the first colon only; what follows needs just to be printable. "1a:b" has
    // already failed on its first character.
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
