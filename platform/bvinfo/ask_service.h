// The software identifier of a variable, asked of the running boot-variable
// service: it answers from the store as it serves it, whatever the file on
// disk holds now.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bvinfo/service_link.h"
#include "platform/bvinfo/text.h"

namespace bvinfo {

struct ServiceAnswer {
    enum class Kind {
        found,     // the identifier went into the caller's text
        refused,   // the service answered with `status`: unknown, or a malformed name
        no_answer  // the service could not be asked or did not answer; `why` says so
    };
    Kind kind = Kind::no_answer;
    uint32_t status = 0;
};

// Where the service is asked, for messages.
extern const char kServiceWhere[];

// Asks on the process's link and waits as long as libbootvar waits for the
// service's own reply. The identifier goes to `swid` when one came; why no
// answer came is added to `why`. A link that got no answer is retired.
ServiceAnswer ask_service(LinkUse &link, std::string_view name, Text &swid, Text &why);

}  // namespace bvinfo
