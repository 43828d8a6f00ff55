// The subcommands of bootvarctl: one request of libbootvar each, made
// synchronously or asynchronously, and the watch of asynchronous replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report.h"
#include "session.h"

namespace bvctl {

struct Globals {
    uint32_t node = 0;                // the tool's own queue node
    std::optional<uint32_t> timeout;  // seconds, the transport's timeout unit
    bool quiet = false;
    bool value_only = false;
};

// Options that every request subcommand takes.
struct RequestOpts {
    bool async = false;
    bool json = false;
};

struct GetUriArgs {
    std::string name;
    uint32_t selector = 0;
    RequestOpts o;
};
struct IsSetArgs {
    std::string name;
    uint32_t selector = 0;
    RequestOpts o;
};
struct CheckImageArgs {
    std::string image;
    RequestOpts o;
};
struct CheckVarArgs {
    std::string text;
    uint32_t selector = 0;
    RequestOpts o;
};
struct CheckImageUriArgs {
    std::string name;
    std::string uri;
    RequestOpts o;
};
struct QueryArgs {
    uint32_t arg1 = 0;
    uint32_t arg2 = 0;
    RequestOpts o;
};
struct ClearAllArgs {
    bool yes = false;
    bool dry_run = false;
    bool json = false;
};
struct AutocopyArgs {
    uint32_t arg = 0;
    bool json = false;
};
struct WatchArgs {
    std::optional<uint32_t> count;
    bool json = false;
};

// Runs subcommands, in the order given, on one queue. Each returns its exit
// status. An asynchronous request waits for its own reply, unless
// `leave_reply` says that a watch later on the command line collects it.
class Runner {
public:
    explicit Runner(const Globals &g) : g_(g), session_(g.node) {}

    int get_uri(const GetUriArgs &a, bool leave_reply);
    int is_set(const IsSetArgs &a, bool leave_reply);
    int check_image(const CheckImageArgs &a, bool leave_reply);
    int check_var(const CheckVarArgs &a, bool leave_reply);
    int check_image_uri(const CheckImageUriArgs &a, bool leave_reply);
    int query(const QueryArgs &a, bool leave_reply);
    int clear_all(const ClearAllArgs &a);
    int autocopy(const AutocopyArgs &a);
    int watch(const WatchArgs &a);

    // Format of a subcommand's output: --quiet, then --value-only, then
    // its own --json.
    Format format(bool json) const;

private:
    struct Request;
    int run(const Request &rq, bool leave_reply);
    int wait_reply(const Request &rq);
    bool open(const std::string &command, const std::string &subject, Format f, int &exit);
    uint32_t wait_units() const;

    Globals g_;
    Session session_;
};

}  // namespace bvctl
