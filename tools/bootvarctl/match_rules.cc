// The match rules of bootvarctl monitor.
#include "tools/bootvarctl/match_rules.h"

#include <fnmatch.h>

#include <bvinfo.h>
#include <mts.h>

#include <algorithm>

#include "common/codes/results.h"
#include "common/codes/status_table.h"  // kNamedCodes
#include "common/codes/tlv_table.h"     // kTlvMax
#include "common/text/number.h"
#include "common/text/text.h"

namespace bvctl {

namespace {

// Every operation's name as decode prints it: the opcodes', then the TLV types'.
std::vector<std::string> operation_names() {
    std::vector<std::string> all;
    // Each name goes straight into a std::string, which must not be built from null, so an opcode
    // added to this list needs a name in opcode_name.
    for (uint32_t op : {uint32_t{MTS_OPC_BOOTVAR}, uint32_t{MTS_OPC_BOOTVAR_CLEAR_ALL},
                        uint32_t{MTS_OPC_AUTOCOPY_STATUS}, uint32_t{BVINFO_OPC_SWID}})
        all.emplace_back(bvdecode::opcode_name(op));
    // Type numbers without a name are skipped. The counter is wider than the 16-bit type, so the
    // loop would end even with a maximum of 65535.
    for (uint32_t t = 0; t <= bvcodes::kTlvMax; ++t)
        if (const char *name = bvdecode::type_name(static_cast<uint16_t>(t))) all.emplace_back(name);
    return all;
}

std::string one_of(const std::vector<std::string> &words) {
    std::string all;
    // Joins with commas and puts "or" before the last word: a, b and c give "a, b or c", two words
    // give "sent or received", and a single word stands alone.
    for (size_t k = 0; k < words.size(); ++k)
        all.append(k == 0 ? "" : k + 1 == words.size() ? " or " : ", ").append(words[k]);
    return all;
}

std::optional<uint32_t> named_code(const std::string &name) {
    for (const bvcodes::NamedCode &c : bvcodes::kNamedCodes)
        if (name == c.name) return c.code;
    return std::nullopt;
}

// Leaves `out` untouched on failure, so callers set it beforehand.
bool parse_number(const std::string &text, uint32_t &out) {
    uint64_t n = 0;
    if (bvnum::parse(text, 0, UINT32_MAX, n) != bvnum::Verdict::ok) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

const std::vector<std::string> kDirections = {"sent", "received"};

}  // namespace

const std::vector<std::string> &match_keys() {
    static const std::vector<std::string> keys = {"op", "name", "selector", "result", "direction",
                                                  "client"};
    return keys;
}

std::vector<std::string> match_values(const std::string &key) {
    if (key == "op") return operation_names();
    if (key == "direction") return kDirections;
    if (key == "result") {
        std::vector<std::string> all = {"ok", "failed"};
        // Code 0 is left out because "ok" already stands for it.
        for (const bvcodes::NamedCode &c : bvcodes::kNamedCodes)
            if (c.code != 0) all.emplace_back(c.name);
        return all;
    }
    return {};
}

// Success is told by `why` alone: on an error the rule returned may be partly filled and must not
// be used.
MatchRule parse_match_rule(const std::string &rule, std::string &why) {
    MatchRule r;
    why.clear();
    // Only the first '=' splits the rule, so a value may hold more of them: name=A=B has the key
    // name and the value A=B.
    const size_t eq = rule.find('=');
    // Built by appending: GCC 12 at -O3 on i386 takes "'" + text for an
    // overlapping copy (-Wrestrict).
    std::string shown(1, '\'');
    shown.append(bvtext::shown(rule)).push_back('\'');
    if (eq == std::string::npos) {
        why = shown + " is no rule KEY=VALUE; the keys are " + one_of(match_keys());
        return r;
    }
    r.key = rule.substr(0, eq);
    const std::string value = rule.substr(eq + 1);
    const auto &keys = match_keys();
    if (std::find(keys.begin(), keys.end(), r.key) == keys.end()) {
        why = shown + ": no key '" + bvtext::shown(r.key) + "'; the keys are " + one_of(keys);
        return r;
    }
    if (value.empty()) {
        why = shown + ": the value is empty";
        return r;
    }
    if (r.key == "op") {
        const std::vector<std::string> ops = operation_names();
        if (std::find(ops.begin(), ops.end(), value) == ops.end())
            why = shown + ": no operation '" + bvtext::shown(value) + "'; the operations are " +
                  one_of(ops);
        r.text = value;
    } else if (r.key == "name") {
        r.text = value;
    } else if (r.key == "selector") {
        uint32_t n = 0;
        if (!parse_number(value, n)) why = shown + ": the selector is a number from 0 to 4294967295";
        r.number = n;
    } else if (r.key == "result") {
        // The words are tried first, then status names, then numbers. "failed" sets any_failure
        // and leaves the number unset, because it stands for every code but 0.
        uint32_t n = 0;
        if (value == "ok") r.number = 0;
        else if (value == "failed") r.any_failure = true;
        else if (auto code = named_code(value)) r.number = *code;
        else if (parse_number(value, n)) r.number = n;
        else
            why = shown + ": a result is ok, failed, a status's name (BOOTVARD_NOT_SET) or its number";
    } else if (r.key == "direction") {
        if (std::find(kDirections.begin(), kDirections.end(), value) == kDirections.end())
            why = shown + ": the direction is sent or received";
        r.text = value;
    } else if (r.key == "client") {
        // Without a colon, substr takes the whole value as the node and the SAP stays unset, which
        // later matches any SAP of that node. The part after the colon is parsed only when there
        // is one.
        const size_t colon = value.find(':');
        uint32_t node = 0, sap = 0;
        const bool node_ok = parse_number(value.substr(0, colon), node);
        const bool sap_ok = colon == std::string::npos || parse_number(value.substr(colon + 1), sap);
        if (!node_ok || !sap_ok)
            why = shown + ": a client is its queue's node, or NODE:SAP (0x00000011:40000)";
        r.node = node;
        if (colon != std::string::npos) r.sap = sap;
    }
    return r;
}

MatchFacts facts_of(const bvdecode::Message &m, const MatchFacts *request) {
    MatchFacts f;
    // The facts returned here keep known false, which makes match() turn the message down as soon
    // as there is a rule.
    if (!m.header_read) return f;
    f.known = true;
    f.sent = m.sent;
    // bootvard's queue is one end; the client's the other.
    f.client_node = m.sent ? m.dst_node : m.src_node;
    f.client_sap = m.sent ? m.dst_sap : m.src_sap;
    // Both the opcode's and the type's name are kept, so an op rule may give either.
    if (const char *op = bvdecode::opcode_name(m.opcode)) f.ops.emplace_back(op);
    if (m.type)
        if (const char *t = bvdecode::type_name(*m.type)) f.ops.emplace_back(t);
    std::optional<std::string> subject;
    for (const bvdecode::Field &field : m.fields) {
        if (field.name == "name" && field.is_text && !field.text.empty()) f.name = field.text;
        if (field.name == "subject" && field.is_text) subject = field.text;
        if (field.name == "selector" && !field.is_text) f.selector = field.number;
    }
    // A check-var request names its variable only in its NAME=URI text; a
    // check-image request's text is an image's name, whatever it holds.
    if (!f.name && subject && m.type == BOOTVAR_TLV_CHECK_VAR && subject->find('=') != std::string::npos)
        f.name = subject->substr(0, subject->find('='));
    if (m.response) {
        // The header's status answers the whole request; else the TLV's.
        uint32_t result = m.status.value_or(0);
        // The TLV's status counts only when the header's is zero or absent; a reply with neither
        // has the result 0 and so matches result=ok.
        if (result == 0) result = m.tlv_status.value_or(0);
        f.result = result;
    }
    // Result and direction stay the reply's own. The client needs no copying, as it was taken from
    // the end that is not bootvard's.
    if (request && request->known) {
        // A reply is matched as its request: by the name, selector and
        // operation that the request asked for (a reply's name may be
        // empty, as get-uri's is when the variable is unknown).
        if (!request->ops.empty()) f.ops = request->ops;
        if (request->name) f.name = request->name;
        if (request->selector) f.selector = request->selector;
    }
    return f;
}

bool MatchRules::add(const std::string &rule, std::string &why) {
    MatchRule r = parse_match_rule(rule, why);
    if (!why.empty()) return false;
    // The map copies the key before push_back moves the rule away. Rules with the same key gather
    // in one vector, which match() relies on.
    by_key_[r.key].push_back(std::move(r));
    return true;
}

namespace {

bool matches(const MatchRule &r, const MatchFacts &f) {
    if (r.key == "op") return std::find(f.ops.begin(), f.ops.end(), r.text) != f.ops.end();
    // The pattern must cover the whole name: BOOT* matches BOOT1 but not MYBOOT1. With no flags
    // set, * also matches a slash. A message without a name never matches.
    if (r.key == "name") return f.name && ::fnmatch(r.text.c_str(), f.name->c_str(), 0) == 0;
    // Both sides are optional, and two empty ones would be equal; parsing always sets the number
    // of a selector rule, so a message without a selector does not match.
    if (r.key == "selector") return f.selector == r.number;
    if (r.key == "result") {
        if (!f.result) return false;
        return r.any_failure ? *f.result != 0 : *f.result == r.number;
    }
    if (r.key == "direction") return (r.text == "sent") == f.sent;
    if (r.key == "client") return f.client_node == r.node && (!r.sap || f.client_sap == *r.sap);
    return false;
}

}  // namespace

bool MatchRules::match(const MatchFacts &f) const {
    // This test comes first so that without rules even a message with an unread header is shown.
    if (by_key_.empty()) return true;
    if (!f.known) return false;
    // With op=get-uri, op=clear-all and result=failed, a failed clear-all passes: one op rule
    // matches and so does the result rule. A successful one fails on the result key.
    for (const auto &[key, rules] : by_key_)
        if (std::none_of(rules.begin(), rules.end(), [&](const MatchRule &r) { return matches(r, f); }))
            return false;
    return true;
}

}  // namespace bvctl
