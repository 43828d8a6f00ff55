// The match rules of bootvarctl monitor, as a bus monitor takes them: each
// rule KEY=VALUE picks messages by one of their facts. The rules of one key
// are alternatives (any of them may match); rules of different keys must
// all match. No rules: every message is shown.
//
//   op=get-uri        the operation, as decode names it: the opcode's name
//                     (boot-variable, clear-all, ...) or the TLV type's
//   name=BOOT*        the variable name, exactly or as a shell glob (a
//                     check-var's is the NAME of its NAME=URI)
//   selector=0        the selector
//   result=ok         a reply's result: ok, failed (any other), a status's
//                     name (BOOTVARD_NOT_SET) or its number; a request has
//                     no result and never matches
//   direction=sent    sent or received, as bootvard saw the message
//   client=0x11:40000 the client's queue, node[:SAP]; bootvard's own
//                     queue is the other end
//
// A reply is matched with its request's operation, name, selector and
// client, when the monitor saw the request, so that a rule on the name
// shows a clear-all's answer with its request too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/capture/decode.h"

namespace bvctl {

// The keys, in the order that help and completion show them.
const std::vector<std::string> &match_keys();
// The values that completion offers after KEY= (the words that a key takes
// among others; empty for a key of free values).
std::vector<std::string> match_values(const std::string &key);

// What a rule asks of a message.
struct MatchRule {
    std::string key;
    std::string text;                  // op, name (a glob), direction
    std::optional<uint32_t> number;    // selector, a result's code
    bool any_failure = false;          // result=failed
    uint32_t node = 0;                 // client
    std::optional<uint32_t> sap;
};

// A rule from its KEY=VALUE; an empty `why` when it is one, else why not
// (a usage error).
MatchRule parse_match_rule(const std::string &rule, std::string &why);

// The facts of a message that rules look at.
struct MatchFacts {
    bool known = false;  // the capture header was read
    std::vector<std::string> ops;
    std::optional<std::string> name;
    std::optional<uint32_t> selector;
    std::optional<uint32_t> result;  // replies only
    bool sent = false;
    uint32_t client_node = 0, client_sap = 0;
};

// The facts of one message; `request` those of the request it answers.
MatchFacts facts_of(const bvdecode::Message &m, const MatchFacts *request);

class MatchRules {
  public:
    // False with `why` on the first rule that is malformed.
    bool add(const std::string &rule, std::string &why);
    bool empty() const { return by_key_.empty(); }
    bool match(const MatchFacts &f) const;

  private:
    std::map<std::string, std::vector<MatchRule>> by_key_;
};

}  // namespace bvctl
