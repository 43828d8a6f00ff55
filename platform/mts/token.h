// Request/response tokens and reply keys: unpredictable to anyone who does
// not hold the queue's secrets, and still unique per queue.
//
// A queue numbers its requests. A request's token is its number through a
// keyed 32-bit permutation (Speck32/64), so tokens never repeat until the
// numbers wrap and the number comes back from a token without any table. Its
// reply key is its number through a keyed 64-bit permutation
// (Speck64/128): only the queue that received the request learns it, and a
// reply must carry it. The secrets come from getrandom() when the queue
// opens.
#pragma once

#include <cstdint>

namespace mts {

// Speck with four key words: Word is the half block, Rounds, Alpha and Beta
// the parameters of its size.
template <typename Word, int Rounds, int Alpha, int Beta>
class Speck {
  public:
    // key[0] is the first round key; key[1..3] feed the schedule.
    void set_key(const Word key[4]) {
        Word l[3] = {key[1], key[2], key[3]};
        Word k = key[0];
        for (int i = 0; i < Rounds; ++i) {
            round_keys_[i] = k;
            const Word next = static_cast<Word>(static_cast<Word>(k + ror(l[i % 3], Alpha)) ^
                                                static_cast<Word>(i));
            l[i % 3] = next;
            k = static_cast<Word>(rol(k, Beta) ^ next);
        }
    }

    void encrypt(Word &x, Word &y) const {
        for (int i = 0; i < Rounds; ++i) {
            x = static_cast<Word>(static_cast<Word>(ror(x, Alpha) + y) ^ round_keys_[i]);
            y = static_cast<Word>(rol(y, Beta) ^ x);
        }
    }

    void decrypt(Word &x, Word &y) const {
        for (int i = Rounds - 1; i >= 0; --i) {
            y = ror(static_cast<Word>(y ^ x), Beta);
            x = rol(static_cast<Word>(static_cast<Word>(x ^ round_keys_[i]) - y), Alpha);
        }
    }

  private:
    static constexpr int kBits = static_cast<int>(sizeof(Word)) * 8;
    static Word ror(Word v, int r) { return static_cast<Word>((v >> r) | (v << (kBits - r))); }
    static Word rol(Word v, int r) { return static_cast<Word>((v << r) | (v >> (kBits - r))); }

    Word round_keys_[Rounds] = {};
};

// The two sizes that the transport uses.
using Speck32_64 = Speck<uint16_t, 22, 7, 2>;
using Speck64_128 = Speck<uint32_t, 27, 8, 3>;

class Tokens {
  public:
    // New secrets and a first request number. 0 or an errno value.
    int seed();

    uint32_t first_number() const { return first_; }

    uint32_t token_of(uint32_t number) const {
        uint16_t x = static_cast<uint16_t>(number >> 16), y = static_cast<uint16_t>(number);
        tokens_.encrypt(x, y);
        return static_cast<uint32_t>(x) << 16 | y;
    }

    uint32_t number_of(uint32_t token) const {
        uint16_t x = static_cast<uint16_t>(token >> 16), y = static_cast<uint16_t>(token);
        tokens_.decrypt(x, y);
        return static_cast<uint32_t>(x) << 16 | y;
    }

    uint64_t reply_key_of(uint32_t number) const {
        uint32_t x = 0, y = number;
        keys_.encrypt(x, y);
        return static_cast<uint64_t>(x) << 32 | y;
    }

  private:
    Speck32_64 tokens_;
    Speck64_128 keys_;
    uint32_t first_ = 0;
};

}  // namespace mts
