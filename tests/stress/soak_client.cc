// One client process of the soak: THREADS threads on one queue issue
// synchronous requests of all six types and the autocopy probe to bootvard for SECONDS, each
// checking that the answer is the one its own request asked for. Prints
// "requests=N wrong=W failed=F" and exits 0 only when W and F are 0.
//
//   soak_client SECONDS THREADS NODE ID
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <bootvar.h>
#include <mts.h>

namespace {

// What the soak's store holds (soak_test.cc writes it).
constexpr char kSwid[] = "bootimg-4.2.1";
constexpr char kUri3[] = "tftp://192.0.2.10/images/bootimg-4.2.1.bin";
constexpr char kImage[] = "bootimg-4.2.1.bin";

constexpr unsigned long kKinds = 7;

std::atomic<unsigned long> g_requests{0}, g_wrong{0}, g_failed{0};

// One request of kind i % kKinds. A failed call counts as failed, a wrong
// answer as wrong.
void one(unsigned id, unsigned t, unsigned long i) {
    bootvar_result r = BOOTVAR_OK;
    bool right = true;
    switch (i % kKinds) {
    case 0: {
        // Arguments only this call carries: the answer proves the reply its own.
        bootvar_query_rec rec;
        bootvar_query_init(&rec);
        rec.arg1 = id << 24 | t << 16 | static_cast<uint32_t>(i & 0xFFFF);
        rec.arg2 = static_cast<uint32_t>(i);
        const uint32_t a = rec.arg1, b = rec.arg2;
        r = bootvar_query(&rec, BOOTVAR_MODE_SYNC);
        right = rec.arg1 == a + b && rec.arg2 == (a ^ b);
        break;
    }
    case 1: {
        static constexpr uint32_t kSel[] = {0, 3, 5};
        const uint32_t sel = kSel[(i / kKinds) % 3];
        uint32_t is_set = 9;
        r = bootvar_is_set("BOOT", sel, &is_set, BOOTVAR_MODE_SYNC);
        right = is_set == (sel == 5 ? 0u : 1u);
        break;
    }
    case 2: {
        char uri[256], swid[32];
        r = bootvar_get_uri("BOOT", 3, uri, sizeof uri, swid, sizeof swid, BOOTVAR_MODE_SYNC);
        right = std::strcmp(uri, kUri3) == 0 && std::strcmp(swid, kSwid) == 0;
        break;
    }
    case 3: {
        char name[64];
        uint32_t value = 9;
        const std::string var = std::string("BOOT=") + kUri3;
        r = bootvar_check_var(var.c_str(), name, sizeof name, &value, BOOTVAR_MODE_SYNC, 3);
        right = value == 1 && std::strcmp(name, "BOOT") == 0;
        break;
    }
    case 4: {
        char name[64];
        uint32_t value = 9;
        r = bootvar_chk_img(kImage, name, sizeof name, &value, BOOTVAR_MODE_SYNC);
        right = value == 2 && std::strcmp(name, "BOOT") == 0;
        break;
    }
    case 5: {
        char text[256];
        uint32_t value = 9;
        r = bootvar_check_img_uri("BOOT", kUri3, 3, &value, text, sizeof text, BOOTVAR_MODE_SYNC);
        right = value == 1 && std::strcmp(text, kUri3) == 0;
        break;
    }
    default:
        // The soak's store says an autocopy is in progress; the probe
        // answers 0 for a failure, so a failure shows as a wrong answer.
        right = bootvar_is_autocopy_in_progress(id) == 1;
        break;
    }
    ++g_requests;
    if (r != BOOTVAR_OK) {
        if (g_failed++ < 5) std::fprintf(stderr, "client %u: kind %lu: result 0x%08x\n", id, i % kKinds, r);
    } else if (!right) {
        if (g_wrong++ < 5) std::fprintf(stderr, "client %u: kind %lu: wrong answer\n", id, i % kKinds);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: soak_client SECONDS THREADS NODE ID\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    const auto node = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const auto id = static_cast<unsigned>(std::atoi(argv[4]));
    const int q = mts_queue_open(node, 0);
    if (q < 0 || bootvarlib_init(q) != 0) {
        std::perror("soak_client: queue");
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([=] {
            // At least one round of every kind, however short the run.
            unsigned long i = 0;
            do {
                one(id, t, i++);
            } while (i < kKinds || std::chrono::steady_clock::now() < end);
        });
    }
    for (auto &th : pool) th.join();
    mts_queue_close(q);
    std::printf("requests=%lu wrong=%lu failed=%lu\n", g_requests.load(), g_wrong.load(),
                g_failed.load());
    return g_wrong == 0 && g_failed == 0 ? 0 : 1;
}
