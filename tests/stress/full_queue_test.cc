// A full requester queue: an answer sent without waiting fails at once
// with EAGAIN instead of blocking the service, and goes through again once
// the requester has read.
#include <gtest/gtest.h>

#include <ftw.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <mts.h>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

TEST(FullQueue, AnAnswerThatDoesNotFitFailsAtOnceAndFitsAgainAfterARead) {
    char tmpl[] = "/tmp/bv-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("MTS_RUNTIME_DIR", (std::string(tmpl) + "/rt").c_str(), 1);
    const int svc = mts_queue_open(0xFE000000u, 80);
    const int cli = mts_queue_open(1, 0);
    ASSERT_GE(svc, 0);
    ASSERT_GE(cli, 0);

    mts_msg sent, req;
    ASSERT_EQ(mts_send(cli, {0xFE000000u, 80}, 2777, "q", 1, &sent, 0, 0), 0);
    mts_recv_opts opts{};
    opts.word[MTS_RECV_OPT_FLAGS] = 1;
    opts.word[MTS_RECV_OPT_TIMEOUT] = 60;
    ASSERT_EQ(mts_recv(svc, &req, &opts), 0);

    // The requester reads nothing: its queue fills up, and then the answer
    // does not wait for room.
    int sent_answers = 0;
    while (sent_answers < 100000 && mts_reply_nowait(svc, &req, "a", 1) == 0) ++sent_answers;
    ASSERT_LT(sent_answers, 100000) << "the queue never filled";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(mts_errno_get(svc), EAGAIN);

    opts.word[MTS_RECV_OPT_TOKEN] = mts_rr_token_get(&sent);
    mts_msg got;
    ASSERT_EQ(mts_recv(cli, &got, &opts), 0);
    mts_drop(cli, &got);
    EXPECT_EQ(mts_reply_nowait(svc, &req, "a", 1), 0) << "no room after a read";

    mts_drop(svc, &req);
    mts_drop(cli, &sent);
    mts_queue_close(cli);
    mts_queue_close(svc);
    nftw(tmpl, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace
