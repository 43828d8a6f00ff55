// Keeping a message and taking it costs the same whatever its token: one
// token shared by many messages, token 0, or a token of its own. The queue
// counts the entries it looks at (mts_queue_stats.steps); the count per
// message must stay small and must not grow with the number of messages.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

constexpr mts_addr kClient{0x11, 40000};
constexpr mts_addr kPeer{0x22, 40001};
// Look-ups in the tables of requests, a link, an unlink, a comparison of
// the two oldest, a look at a sleeping receiver: a handful of steps per
// message (3 for a request, 10 to 14 for a reply to one of the queue's own
// requests, which also counts its sending), whatever else is kept.
constexpr double kMaxStepsPerMessage = 24;

enum class Kind { SharedTokenRequests, TokenZeroRequests, OwnTokenRequests, SharedTokenResponses,
                  Replies };

struct Case {
    const char *name;
    Kind kind;
};

class CostTest : public MtsTest, public ::testing::WithParamInterface<Case> {
  protected:
    // Steps per message to keep n messages of the kind while a receive waits
    // for another, and to take every one of them afterwards.
    double steps_per_message(int n) {
        const Kind kind = GetParam().kind;
        const int svc = open(kServiceNode, kServiceSap);
        const int cli = open(kClient.node, kClient.sap);
        EXPECT_GE(svc, 0);
        EXPECT_GE(cli, 0);
        std::unique_ptr<Service> echo;
        if (kind == Kind::Replies) {
            echo = std::make_unique<Service>(kAltServiceNode, kServiceSap, Service::echo);
            EXPECT_TRUE(echo->ok());
        }
        std::vector<uint32_t> tokens;
        uint64_t before = 0;
        {
            WaitingClient wait(cli, svc, {kServiceNode, kServiceSap});
            before = stats_of(cli).steps;
            for (int i = 0; i < n; ++i) {
                const std::string text = std::to_string(i);
                Forged f;
                f.src = kPeer;
                switch (kind) {
                case Kind::SharedTokenRequests:
                    f.response = false;
                    f.token = 77;
                    break;
                case Kind::TokenZeroRequests:
                    f.response = false;
                    break;
                case Kind::OwnTokenRequests:
                    f.response = false;
                    f.token = static_cast<uint32_t>(i) + 1;
                    break;
                case Kind::SharedTokenResponses:
                    f.token = 77;
                    break;
                case Kind::Replies: {
                    mts_msg sent;
                    EXPECT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 1, text, &sent), 0);
                    tokens.push_back(mts_rr_token_get(&sent));
                    mts_drop(cli, &sent);
                    continue;
                }
                }
                EXPECT_EQ(forge(rt_, kClient, f, text), 0) << std::strerror(errno);
            }
            if (kind == Kind::Replies) {
                // Every reply is read once the echo's reply to this one is.
                mts_msg sent;
                EXPECT_EQ(send_text(cli, {kAltServiceNode, kServiceSap}, 1, "last", &sent), 0);
                mts_recv_opts o = recv_opts(mts_rr_token_get(&sent), kLongWait);
                mts_msg m;
                EXPECT_EQ(mts_recv(cli, &m, &o), 0);
                mts_drop(cli, &m);
                mts_drop(cli, &sent);
            }
            if (kind != Kind::Replies) {
                const auto all = static_cast<uint64_t>(n);
                const bool responses = kind == Kind::SharedTokenResponses;
                EXPECT_TRUE(settles(cli, [&](const mts_queue_stats &st) {
                    return (responses ? st.unsolicited : st.kept) == all;
                }));
            }
            wait.answer("the reply");
            EXPECT_EQ(wait.result(), "the reply");
        }
        const uint64_t kept = stats_of(cli).kept;
        EXPECT_EQ(kept, kind == Kind::SharedTokenResponses ? 0u : static_cast<uint64_t>(n));
        // Replies are taken by token, newest first; the rest in order.
        int taken = 0;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            mts_recv_opts o = recv_opts(*it, 0);
            mts_msg m;
            if (mts_recv(cli, &m, &o) != 0) break;
            taken += text_of(m) == std::to_string(tokens.rend() - it - 1);
            mts_drop(cli, &m);
        }
        for (;; ++taken) {
            mts_recv_opts o = recv_opts(0, 0);
            mts_msg m;
            if (mts_recv(cli, &m, &o) != 0) break;
            EXPECT_EQ(text_of(m), std::to_string(taken));
            mts_drop(cli, &m);
        }
        EXPECT_EQ(static_cast<uint64_t>(taken), kept);
        const double per = static_cast<double>(stats_of(cli).steps - before) / n;
        echo.reset();
        close(cli);
        close(svc);
        return per;
    }
};

TEST_P(CostTest, TheWorkPerMessageIsSmallAndDoesNotGrowWithTheirNumber) {
    setenv("MTS_KEEP_MAX_MESSAGES", "20000", 1);
    const double few = steps_per_message(500);
    const double many = steps_per_message(8000);
    EXPECT_LE(few, kMaxStepsPerMessage);
    EXPECT_LE(many, kMaxStepsPerMessage);
    // Growing tables cost a little more once in a while, never per message;
    // a look-up may meet one more entry in one run than in another (the
    // tables' order follows the queue's secrets), and how many requests
    // await their reply at once follows the threads' pace. Work that grew
    // with the number kept would be sixteen times as much here.
    EXPECT_LE(many, few * 1.5 + 2) << few << " steps per message for 500, " << many
                                   << " for 8000";
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, CostTest,
    ::testing::Values(Case{"SharedTokenRequests", Kind::SharedTokenRequests},
                      Case{"TokenZeroRequests", Kind::TokenZeroRequests},
                      Case{"OwnTokenRequests", Kind::OwnTokenRequests},
                      Case{"SharedTokenResponses", Kind::SharedTokenResponses},
                      Case{"Replies", Kind::Replies}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mtstest
