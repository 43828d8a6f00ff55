// Clear-all racing an operator's edits: in each round a clear-all is sent,
// and an edit (a whole new store renamed into place by a writer that takes
// the store's lock) lands at some point of the service's work on it. Every
// edit must end either cleared, with all its names and software identifiers
// kept, or standing whole: none may vanish.
#include <unistd.h>

#include <bootvar.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/e2e/bootvard_fixture.h"
#include "common/store/store.h"

namespace e2e {
namespace {

constexpr int kRounds = 300;
// Enough variables that clearing takes the service a while, for the edits
// to land in.
constexpr int kVariables = 400;

bvstore::Store base_store() {
    bvstore::Store s;
    for (int i = 0; i < kVariables; ++i)
        s.variables["VAR" + std::to_string(i)] = {"swid-" + std::to_string(i),
                                                  {{0, "flash0:/image-" + std::to_string(i) + ".bin"},
                                                   {3, "tftp://192.0.2.1/image-" + std::to_string(i) + ".bin"}}};
    return s;
}

// The edit of one round: names, identifiers and URIs of its own.
bvstore::Store edit_of(int round) {
    bvstore::Store s;
    for (int k = 0; k < 3; ++k) {
        std::string tag = std::to_string(round) + "-" + std::to_string(k);
        s.variables["EDIT" + tag] = {"edit-swid-" + tag, {{1, "flash0:edit-" + tag + ".bin"}}};
    }
    return s;
}

bvstore::Store cleared(bvstore::Store s) {
    for (auto &[name, v] : s.variables) v.uris.clear();
    return s;
}

TEST_F(Bootvard, ClearAllRacingEditsLosesNone) {
    const std::string base = bvstore::render(base_store());
    write_store(base);
    ASSERT_TRUE(start());
    int standing = 0, cleared_edits = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(bvstore::write_atomic(store_, base), 0);
        const bvstore::Store edit = edit_of(round);
        const std::string edit_text = bvstore::render(edit);

        mts_msg sent;
        ASSERT_EQ(mts_send(client_, mts_addr{BOOTVAR_NODE_DEFAULT, BOOTVAR_SAP}, MTS_OPC_BOOTVAR_CLEAR_ALL,
                           nullptr, 0, &sent, 0, 0), 0);
        const uint32_t token = mts_rr_token_get(&sent);
        mts_drop(client_, &sent);
        // The edit lands early, midway or late in the service's work.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 40 * 100));
        ASSERT_EQ(bvstore::write_atomic(store_, edit_text), 0);

        mts_recv_opts opts{};
        opts.word[MTS_RECV_OPT_FLAGS] = 1;
        opts.word[MTS_RECV_OPT_TIMEOUT] = kMustCome;
        opts.word[MTS_RECV_OPT_TOKEN] = token;
        mts_msg answer;
        int rc;
        do rc = mts_recv(client_, &answer, &opts);
        while (rc != 0 && errno == EINTR);
        ASSERT_EQ(rc, 0) << "round " << round << ": no answer: " << std::strerror(errno);
        const auto *word = static_cast<const uint8_t *>(mts_payload_get(&answer));
        ASSERT_EQ(mts_payload_size_get(&answer), 4u);
        EXPECT_EQ(word[0] | word[1] | word[2] | word[3], 0) << "round " << round << ": clear-all failed";
        mts_drop(client_, &answer);

        auto on_disk = bvstore::parse(read_file(store_));
        ASSERT_TRUE(std::holds_alternative<bvstore::Store>(on_disk)) << "round " << round;
        const bvstore::Store &now = std::get<bvstore::Store>(on_disk);
        if (now == edit)
            ++standing;
        else if (now == cleared(edit))
            ++cleared_edits;
        else
            ADD_FAILURE() << "round " << round << ": the edit was lost; the store holds "
                          << now.variables.size() << " variables, "
                          << (now.variables.count("VAR0") ? "those of the store before it" : "others");
    }
    EXPECT_EQ(stop(), 0);
    // How the rounds fell, for whoever reads the test's output.
    RecordProperty("edits_standing", standing);
    RecordProperty("edits_cleared", cleared_edits);
    std::printf("%d edits standing after the clear-all, %d cleared by it\n", standing, cleared_edits);
}

}  // namespace
}  // namespace e2e
