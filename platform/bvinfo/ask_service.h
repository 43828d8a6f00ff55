// The software identifier of a variable, asked of the running boot-variable
// service: it answers from the store as it serves it, whatever the file on
// disk holds now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bvinfo {

struct ServiceAnswer {
    enum class Kind {
        found,     // swid holds the identifier
        refused,   // the service answered with `status`: unknown, or a malformed name
        no_answer  // the service could not be asked or did not answer; `why` says so
    };
    Kind kind = Kind::no_answer;
    uint32_t status = 0;
    std::string swid;
    std::string why;
};

// Where the service is asked, for messages.
extern const char kServiceWhere[];

// Asks on a queue of its own, opened and closed for the one exchange, and
// waits as long as libbootvar waits for the service's own reply.
ServiceAnswer ask_service(std::string_view name);

}  // namespace bvinfo
