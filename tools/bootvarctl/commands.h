// The subcommands of bootvarctl: one request of libbootvar each, made
// synchronously or asynchronously, the watch of asynchronous replies, and
// the reading and editing of the service's store file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/bootvarctl/report.h"
#include "tools/bootvarctl/session.h"
#include "tools/bootvarctl/step.h"

namespace bvctl {

// The global options.
struct Globals {
    uint32_t node = 0;                // the tool's own queue node
    std::optional<uint32_t> timeout;  // seconds, the transport's timeout unit
    bool quiet = false;
    bool value_only = false;
    bool json = false;
    bool async = false;               // get-uri, is-set, check-image and check-var
    std::optional<std::string> store; // the store file of the store subcommands
};

// Runs subcommands, in the order given, on one queue. Each returns its exit
// status. An asynchronous request waits for its own reply, unless
// `leave_reply` says that a watch later on the command line collects it.
class Runner {
public:
    explicit Runner(const Globals &g) : g_(g), session_(g.node) {}

    int get_uri(const Step &s, bool leave_reply);
    int is_set(const Step &s, bool leave_reply);
    int check_image(const Step &s, bool leave_reply);
    int check_var(const Step &s, bool leave_reply);
    int check_image_uri(const Step &s, bool leave_reply);
    int query(const Step &s, bool leave_reply);
    int clear_all(const Step &s, bool leave_reply);
    int autocopy(const Step &s, bool leave_reply);
    int watch(const Step &s, bool leave_reply);
    int decode(const Step &s, bool leave_reply);
    int monitor(const Step &s, bool leave_reply);
    int status(const Step &s, bool leave_reply);
    int store_list(const Step &s, bool leave_reply);
    int store_set(const Step &s, bool leave_reply);
    int store_unset(const Step &s, bool leave_reply);

private:
    struct Request;
    Format format() const;
    bool async(const Step &s) const { return g_.async || s.flag("--async"); }
    int run(const Request &rq, bool leave_reply);
    int wait_reply(const Request &rq);
    bool open(const std::string &command, const std::string &subject, int &exit);
    uint32_t wait_units() const;

    std::string store_path() const;

    Globals g_;
    Session session_;
    // Requests sent since the last watch whose replies were left to the next.
    uint32_t left_to_watch_ = 0;
};

}  // namespace bvctl
