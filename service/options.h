// bootvard's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/capture.h"
#include "service/faults.h"
#include "common/store/store.h"

namespace bvd {

struct Config {
    std::string store_path;    // --store, else $BOOTVAR_STORE, else the default
    bool store_given = false;  // named by --store or BOOTVAR_STORE: it must exist
    size_t max_store_size = bvstore::kDefaultMaxSize;  // --max-store-size
    bool alt_node = false;     // also serve BOOTVAR_NODE_ALT
    bool foreground = false;   // stay attached instead of detaching once serving
    bool verbose = false;      // log every request
    std::string control_path;  // fault control file, "" for none
    std::string pid_file;      // "" for none
    std::string group;         // --group: the group whose members are served, "" for none
    int ready_fd = -1;         // gets "ready\n" once serving
    std::string capture_path;  // --capture: "" for none, "-" for standard output
    uint64_t capture_max_size = kDefaultCaptureMax;  // --capture-max-size
    std::string replay_path;   // --replay: a capture whose answers are given again, "" for none
    bool replay_strict = false;  // --replay-strict: what it holds no answer to is not answered
    Faults faults;             // from the --fault-* options
};

struct Options {
    Config config;
    int exit_code = -1;        // >= 0: exit at once with this code
    std::string message;       // for stdout (help) or stderr (error)
};

Options parse_options(int argc, char **argv);
const char *usage();

}  // namespace bvd
