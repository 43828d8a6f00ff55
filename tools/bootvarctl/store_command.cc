// bootvarctl store list, store set and store unset: the service's store file
// read and edited with the store's own code, so that names, URIs and the
// file itself are judged as bootvard judges them, and every edit is made by
// the writer that bootvard's clear-all uses, under the store's lock.
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tools/bootvarctl/cli.h"
#include "tools/bootvarctl/commands.h"
#include "common/codes/results.h"
#include "tools/bootvarctl/exit_status.h"
#include "common/store/store.h"
#include "common/text/text.h"

namespace bvctl {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char kNameRule[] = "1 to 63 characters of A-Z a-z 0-9 _ . -";
constexpr const char kUriRule[] =
    "a scheme, a colon and the rest, at most 255 printable characters without blanks";

// A signal that would stop the tool in the middle of a write waits until
// the write is over: the store is then replaced whole or not at all, and no
// temporary file is left beside it. A wait for the store's lock still ends
// at once when one arrives.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t held = set();
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    static bool arrived() {
        sigset_t pending, held = set();
        if (sigpending(&pending) != 0) return false;
        for (int sig : kSignals)
            if (sigismember(&held, sig) && sigismember(&pending, sig)) return true;
        return false;
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static sigset_t set() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : kSignals) sigaddset(&s, sig);
        return s;
    }
    sigset_t before_;
};

Json variable_json(const std::string &name, const bvstore::Variable &v) {
    Json uris = Json::array();
    for (const auto &[selector, uri] : v.uris) uris.push_back({{"selector", selector}, {"uri", uri}});
    return {{"name", name}, {"swid", v.swid}, {"uris", uris}};
}

// One variable as text: its name, then a line for its identifier and one
// for each URI.
std::string variable_text(const std::string &name, const bvstore::Variable &v) {
    std::string out = bvtext::escaped(name) + "\n";
    size_t width = sizeof "swid" - 1;
    for (const auto &[selector, uri] : v.uris)
        width = std::max(width, sizeof "selector " - 1 + std::to_string(selector).size());
    // An empty value (a variable without an identifier) ends its line at
    // the key: no blanks at the end of a line.
    auto line = [&](const std::string &key, const std::string &value) {
        out += "  " + key;
        if (!value.empty()) out += std::string(width - key.size(), ' ') + "  " + bvtext::escaped(value);
        out += "\n";
    };
    line("swid", v.swid);
    for (const auto &[selector, uri] : v.uris) line("selector " + std::to_string(selector), uri);
    return out;
}

// Why a name, a URI or an identifier would be refused by bootvard, or "".
std::string refusal_of_name(const std::string &name) {
    if (bvstore::valid_name(name)) return "";
    return "'" + bvtext::clipped(name) + "' is not a valid variable name (" + kNameRule + ")";
}

std::string refusal_of_uri(const std::string &uri) {
    if (bvstore::valid_uri(uri)) return "";
    return "'" + bvtext::clipped(uri) + "' is not a valid URI (" + kUriRule + ")";
}

std::string refusal_of_swid(const std::optional<std::string> &swid) {
    if (!swid || swid->size() <= bvstore::kTextMax) return "";
    return "the software identifier is too long (" + std::to_string(swid->size()) +
           " characters, at most " + std::to_string(bvstore::kTextMax) + ")";
}

}  // namespace

std::string Runner::store_path() const {
    if (g_.store) return *g_.store;
    const char *env = std::getenv(bvstore::kPathEnv);
    return env && *env ? env : bvstore::kDefaultPath;
}

// A report of a store subcommand, before anything is read.
static Report store_report(const Step &s, const std::string &path) {
    Report r;
    r.command = s.command->name;
    r.subject = s.text("NAME");
    r.fields["store"] = path;
    return r;
}

// Applies `change` to the store and reports how the write went; `change`
// may run more than once, on the store as it is each time, when another
// writer gets in between.
static int write_store(const std::string &path, Report &r, Format f, bool &changed,
                       const std::function<std::optional<bvstore::Store>(const bvstore::Store &)> &change) {
    bvstore::FileOptions options;
    options.interrupted = HeldSignals::arrived;
    bvstore::File file(path, options);
    bvstore::UpdateResult done;
    {
        HeldSignals held;
        done = file.update([&](const bvstore::Store &now) {
            std::optional<bvstore::Store> next = change(now);
            changed = next.has_value();
            return next;
        });
    }
    switch (done.kind) {
    case bvstore::UpdateResult::Kind::kWritten:
        r.fields["changed"] = changed;
        return emit(r, f);
    case bvstore::UpdateResult::Kind::kNotDurable:
        r.fields["changed"] = true;
        r.exit = kExitService;
        r.error = path + ": written, but " + done.why + ": the change may not survive a crash";
        return emit(r, f);
    case bvstore::UpdateResult::Kind::kNotWritten:
        break;
    }
    r.fields["changed"] = false;
    r.summary.clear();
    r.exit = kExitService;
    r.error = path + ": " + done.why + "; nothing changed";
    return emit(r, f);
}

int Runner::store_list(const Step &s, bool) {
    const Format f = format();
    const std::string path = store_path();
    const std::string &name = s.text("NAME");
    Report r = store_report(s, path);
    if (!name.empty()) {
        r.fields["name"] = name;
        if (std::string why = refusal_of_name(name); !why.empty()) {
            r.exit = kExitUsage;
            r.error = why;
            return emit(r, f);
        }
    }
    // Writers replace the file whole, so that it is read without the lock.
    bvstore::File file(path);
    if (file.load() != bvstore::File::Outcome::Loaded) {
        r.exit = kExitService;
        r.error = file.error();
        return emit(r, f);
    }
    const bvstore::Store &store = file.store();
    Json variables = Json::array();
    std::string text;
    for (const auto &[n, v] : store.variables) {
        if (!name.empty() && n != name) continue;
        variables.push_back(variable_json(n, v));
        text += variable_text(n, v);
        for (const auto &[selector, uri] : v.uris)
            r.values.push_back(n + " " + std::to_string(selector) + " " + uri);
    }
    r.fields["autocopy"] = store.autocopy;
    r.fields["variables"] = variables;
    r.text = text;
    if (!name.empty() && variables.empty()) {
        r.exit = kExitNo;
        r.summary = name + " is not in " + path;
    } else if (name.empty()) {
        const size_t n = store.variables.size();
        r.summary = path + ": " + std::to_string(n) + (n == 1 ? " variable" : " variables") +
                    (store.autocopy ? ", autocopy in progress" : "");
    }
    return emit(r, f);
}

int Runner::store_set(const Step &s, bool) {
    const Format f = format();
    const std::string path = store_path();
    const std::string &name = s.text("NAME");
    const uint32_t selector = s.number("SELECTOR");
    const std::string &uri = s.text("URI");
    std::optional<std::string> swid;
    if (auto it = s.texts.find("--swid"); it != s.texts.end()) swid = it->second;

    Report r = store_report(s, path);
    r.fields["name"] = name;
    r.fields["selector"] = selector;
    r.fields["uri"] = uri;
    if (swid) r.fields["swid"] = *swid;
    std::string why = refusal_of_name(name);
    if (why.empty()) why = refusal_of_uri(uri);
    if (why.empty()) why = refusal_of_swid(swid);
    if (!why.empty()) {
        r.exit = kExitUsage;
        r.error = why;
        return emit(r, f);
    }

    std::optional<std::string> previous;
    bool changed = false;
    const std::string where = " selector " + std::to_string(selector);
    return write_store(path, r, f, changed, [&](const bvstore::Store &now) -> std::optional<bvstore::Store> {
        bvstore::Store next = now;
        bvstore::Variable &v = next.variables[name];
        auto held = v.uris.find(selector);
        previous = held == v.uris.end() ? std::nullopt : std::optional<std::string>(held->second);
        v.uris[selector] = uri;
        if (swid) v.swid = *swid;
        if (previous && *previous != uri) r.fields["previous_uri"] = *previous;
        else r.fields.erase("previous_uri");
        if (next == now) {
            r.summary = name + where + " holds that URI already; " + path + " is unchanged";
            return std::nullopt;
        }
        r.summary = "set " + name + where + " in " + path;
        return next;
    });
}

int Runner::store_unset(const Step &s, bool) {
    const Format f = format();
    const std::string path = store_path();
    const std::string &name = s.text("NAME");
    const std::optional<uint32_t> selector = s.maybe("SELECTOR");

    Report r = store_report(s, path);
    r.fields["name"] = name;
    if (selector) r.fields["selector"] = *selector;
    if (std::string why = refusal_of_name(name); !why.empty()) {
        r.exit = kExitUsage;
        r.error = why;
        return emit(r, f);
    }

    bool changed = false;
    return write_store(path, r, f, changed, [&](const bvstore::Store &now) -> std::optional<bvstore::Store> {
        r.fields.erase("previous_uri");
        auto var = now.variables.find(name);
        if (var == now.variables.end()) {
            r.summary = name + " is not in " + path + "; nothing changed";
            return std::nullopt;
        }
        bvstore::Store next = now;
        if (!selector) {
            next.variables.erase(name);
            r.summary = "removed " + name + " from " + path;
            return next;
        }
        const std::string where = " selector " + std::to_string(*selector);
        auto held = var->second.uris.find(*selector);
        if (held == var->second.uris.end()) {
            r.summary = name + " holds no URI for" + where + "; nothing changed";
            return std::nullopt;
        }
        r.fields["previous_uri"] = held->second;
        next.variables[name].uris.erase(*selector);
        r.summary = "removed the URI of " + name + " for" + where + " from " + path;
        return next;
    });
}

}  // namespace bvctl
