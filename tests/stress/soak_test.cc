// Load and soak of the reference service: bootvard in its own process and
// many client processes of several threads each (soak_client), for a
// bounded time. Every request must be answered with its own reply and no
// client may see a failure; bootvard must log no malformed request, stop
// cleanly, and its resident memory must stay flat: sampled once the load
// has warmed up and again when it ends.
//
// BOOTVAR_SOAK_SECONDS (default 3), BOOTVAR_SOAK_PROCS (16) and
// BOOTVAR_SOAK_THREADS (4) size the run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/service_proc.h"

namespace {

constexpr char kStore[] = R"({
  "autocopy": true,
  "variables": {
    "BOOT": { "swid": "bootimg-4.2.1",
              "uris": { "0": "flash0:/bootimg-4.2.1.bin",
                        "3": "tftp://192.0.2.10/images/bootimg-4.2.1.bin" } },
    "RECOVERY": { "swid": "recovery-1.4", "uris": {} }
  }
}
)";

long env_or(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

using stress::read_text;

TEST(Soak, EveryRequestAnsweredWithItsOwnReplyAndTheServiceMemoryStaysFlat) {
    const long seconds = env_or("BOOTVAR_SOAK_SECONDS", 3);
    const long procs = env_or("BOOTVAR_SOAK_PROCS", 16);
    const long threads = env_or("BOOTVAR_SOAK_THREADS", 4);

    stress::Service service(kStore);
    ASSERT_EQ(service.start(), "");
    const pid_t svc = service.pid();
    const std::string dir = service.dir();

    std::vector<pid_t> clients;
    for (long i = 0; i < procs; ++i) {
        // Half the clients have own addresses whose low bits are 2, so they
        // are served through the other node.
        const std::string node = i % 2 ? "2" : "1";
        clients.push_back(stress::spawn({BVSTRESS_CLIENT, std::to_string(seconds), std::to_string(threads),
                                 node, std::to_string(i)},
                                dir + "/client" + std::to_string(i) + ".out",
                                dir + "/client" + std::to_string(i) + ".err"));
    }
    // Warm-up: a quarter of the run, then the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 250));
    const long rss_start = stress::rss_kib(svc);

    unsigned long requests = 0;
    for (long i = 0; i < procs; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(clients[static_cast<size_t>(i)], &status, 0), clients[static_cast<size_t>(i)]);
        const std::string out = read_text(dir + "/client" + std::to_string(i) + ".out");
        EXPECT_EQ(stress::exit_code(status), 0) << "client " << i << ": " << out
                                        << read_text(dir + "/client" + std::to_string(i) + ".err");
        unsigned long n = 0, wrong = 1, failed = 1;
        EXPECT_EQ(std::sscanf(out.c_str(), "requests=%lu wrong=%lu failed=%lu", &n, &wrong, &failed), 3)
            << out;
        EXPECT_EQ(wrong, 0u) << "client " << i;
        EXPECT_EQ(failed, 0u) << "client " << i;
        requests += n;
    }
    const long rss_end = stress::rss_kib(svc);

    EXPECT_EQ(service.stop(), 0) << "bootvard did not stop cleanly";
    const std::string log = service.log();
    EXPECT_EQ(log.find("malformed"), std::string::npos) << log;

    std::printf("soak: %ld processes x %ld threads, %ld s: %lu requests (%.0f/s); "
                "bootvard VmRSS %ld KiB after warm-up, %ld KiB at the end\n",
                procs, threads, seconds, requests, static_cast<double>(requests) / seconds,
                rss_start, rss_end);
    ::testing::Test::RecordProperty("requests", std::to_string(requests));
    ::testing::Test::RecordProperty("rss_start_kib", std::to_string(rss_start));
    ::testing::Test::RecordProperty("rss_end_kib", std::to_string(rss_end));
    ASSERT_GT(rss_start, 0);
#ifndef BVSTRESS_SANITIZED
    // Flat: what the service holds once warmed up does not grow with the
    // number of requests it serves. The slack covers allocator caches.
    EXPECT_LE(rss_end, rss_start + 1024 + rss_start / 10) << "bootvard's memory grew";
#endif
}

}  // namespace
