// A stand-in for the service that answers what bootvard never would: on a
// runtime directory of its own it takes the first request and answers it
// with the replies that the test gives, in their order.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/service.h"

namespace clitest {

using Bytes = std::vector<uint8_t>;

// Whole boot-variable replies, status 0.
Bytes uri_reply(const std::string &name, uint32_t selector, const std::string &uri);
Bytes is_set_reply(const std::string &name, uint32_t selector, uint32_t is_set);

class Impostor {
public:
    explicit Impostor(std::vector<Bytes> replies);
    ~Impostor();
    Impostor(const Impostor &) = delete;
    Impostor &operator=(const Impostor &) = delete;

    const Env &env() const { return env_; }

private:
    TempDir dir_;
    Env env_;
    int queue_ = -1;
    std::thread answering_;
};

}  // namespace clitest
