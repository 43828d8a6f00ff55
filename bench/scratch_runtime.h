// What the transport's benchmarks share: a runtime folder of their own
// under /tmp, named in MTS_RUNTIME_DIR and removed with all it holds when
// the program is done, and the receive options they wait with.
#pragma once

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <mts.h>

namespace bench {

class ScratchRuntime {
public:
    // Exits the program when the folder cannot be made.
    explicit ScratchRuntime(const char *program) {
        std::snprintf(top_, sizeof top_, "/tmp/%s-XXXXXX", program);
        if (!mkdtemp(top_)) {
            std::perror(program);
            std::exit(1);
        }
        dir_ = std::string(top_) + "/rt";
        setenv("MTS_RUNTIME_DIR", dir_.c_str(), 1);
    }
    ~ScratchRuntime() { nftw(top_, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    ScratchRuntime(const ScratchRuntime &) = delete;
    ScratchRuntime &operator=(const ScratchRuntime &) = delete;

    const std::string &dir() const { return dir_; }

private:
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
        ::remove(path);
        return 0;
    }
    char top_[64];
    std::string dir_;
};

// Receive options: take the message of TOKEN (0: any), waiting TIMEOUT.
inline mts_recv_opts recv_opts(uint32_t token, uint32_t timeout) {
    mts_recv_opts o{};
    o.word[MTS_RECV_OPT_FLAGS] = 1;
    o.word[MTS_RECV_OPT_TIMEOUT] = timeout;
    o.word[MTS_RECV_OPT_TOKEN] = token;
    return o;
}

}  // namespace bench
