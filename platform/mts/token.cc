#include "platform/mts/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace mts {

int Tokens::seed() {
    // Four 16-bit words for the tokens, four 32-bit words for the reply
    // keys, and where the numbering starts.
    struct {
        uint16_t tokens[4];
        uint32_t keys[4];
        uint32_t first;
    } secret;
    auto *p = reinterpret_cast<unsigned char *>(&secret);
    size_t got = 0;
    while (got < sizeof secret) {
        const ssize_t n = getrandom(p + got, sizeof secret - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    tokens_.set_key(secret.tokens);
    keys_.set_key(secret.keys);
    first_ = secret.first;
    std::memset(&secret, 0, sizeof secret);
    return 0;
}

}  // namespace mts
