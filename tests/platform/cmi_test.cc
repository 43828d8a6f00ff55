// cmi_req_resp over the transport: one request to a service's SAP and its
// reply in a heap buffer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cmi.h>
#include "tests/platform/mts_env.h"

namespace mtstest {
namespace {

// Runs cmi_req_resp against a service that service() builds, which notes what it receives before
// it replies. The handler writes seen_ and the test reads it through seen(), both under mu_. A
// call that succeeds has its reply, so the record is complete by the time the test looks at it.
// Returned buffers are freed with std::free, and kUntouched tells an output that was written from
// one left alone.
class CmiTest : public MtsTest {
  protected:
    // What the service saw of the last request.
    struct Seen {
        uint32_t opcode = 0;
        std::string payload;
        int count = 0;
    };

    // A service at (kServiceNode, sap) that answers with reply (nothing when
    // answer is false) and records each request.
    std::unique_ptr<Service> service(uint32_t sap, std::vector<unsigned char> reply,
                                     bool answer = true) {
        // The handler runs after this function has returned, so it holds its own copy of reply. It
        // also uses the fixture's mu_ and seen_, so the Service must be destroyed before the
        // fixture; the tests keep it in a local variable.
        return std::make_unique<Service>(kServiceNode, sap, [this, reply, answer](int q, mts_msg &m) {
            {
                // The record is made before the reply goes out, so a client that has its reply
                // finds its own request here. The lock ends before mts_reply, so seen() never
                // waits for a reply to be sent.
                std::lock_guard<std::mutex> g(mu_);
                seen_.opcode = mts_opc_get(&m);
                seen_.payload = text_of(m);
                ++seen_.count;
            }
            if (answer) {
                // data() of an empty vector need not be null, so an empty reply is passed as an
                // explicit null with size 0.
                EXPECT_EQ(mts_reply(q, &m, reply.empty() ? nullptr : reply.data(),
                                    static_cast<uint32_t>(reply.size())),
                          0);
            }
            mts_drop(q, &m);
        });
    }

    Seen seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

    std::mutex mu_;
    Seen seen_;
};

// A pointer value that no allocation returns: the call must leave it alone.
void *const kUntouched = reinterpret_cast<void *>(uintptr_t{0x5A5A5A50});

TEST_F(CmiTest, TheReplyComesInAHeapBufferOfItsSize) {
    auto svc = service(kServiceSap, {0x01, 0x00, 0x00, 0x00});
    ASSERT_TRUE(svc->ok());
    // Both outputs start with values that a success must replace, so a call that forgot to write
    // one would show: here 99 has to become 4.
    void *buf = kUntouched;
    uint32_t len = 99;
    ASSERT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0xFFFFFFFFu, kLongWait), 0)
        << std::strerror(errno);
    ASSERT_NE(buf, nullptr);
    ASSERT_NE(buf, kUntouched);
    ASSERT_EQ(len, 4u);
    const unsigned char expected[4] = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(buf, expected, 4), 0);
    std::free(buf);
    EXPECT_EQ(seen().opcode, 2754u);
    EXPECT_EQ(seen().payload, "");
}

TEST_F(CmiTest, TheRequestBytesReachTheService) {
    auto svc = service(kServiceSap, {'o', 'k'});
    ASSERT_TRUE(svc->ok());
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(cmi_req_resp(77, 0, "abc", &buf, &len, 3, 0, kServiceSap, 0, kLongWait), 0);
    // The reply is the two bytes o and k without a terminator, so it is read by len and not as a C
    // string.
    EXPECT_EQ(std::string(static_cast<char *>(buf), len), "ok");
    std::free(buf);
    EXPECT_EQ(seen().opcode, 77u);
    EXPECT_EQ(seen().payload, "abc");
}

TEST_F(CmiTest, AReplyWithoutDataGivesANullBuffer) {
    auto svc = service(kServiceSap, {});
    ASSERT_TRUE(svc->ok());
    void *buf = kUntouched;
    uint32_t len = 99;
    ASSERT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0, kLongWait), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(CmiTest, TheRequestGoesToTheGivenSap) {
    // The service listens at 81 only: the first call, to kServiceSap, must fail, and the second
    // succeeds by changing nothing but the SAP.
    auto svc = service(81, {0x02});
    ASSERT_TRUE(svc->ok());
    void *buf = kUntouched;
    uint32_t len = 99;
    errno = 0;
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0, kLongWait), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, 81, 0, kLongWait), 0);
    EXPECT_EQ(len, 1u);
    std::free(buf);
}

TEST_F(CmiTest, FailuresLeaveTheBufferUntouched) {
    void *buf = kUntouched;
    uint32_t len = 99;
    // No service.
    errno = 0;
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0, kLongWait), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(buf, kUntouched);
    EXPECT_EQ(len, 99u);

    // A service that does not answer within the timeout (2 units).
    auto svc = service(kServiceSap, {1}, false);
    ASSERT_TRUE(svc->ok());
    errno = 0;
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0, 2), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(buf, kUntouched);
    EXPECT_EQ(len, 99u);
    // A count of 1 shows that the request was delivered and the call failed while waiting, not
    // while sending.
    EXPECT_EQ(seen().count, 1);

    // Bad arguments.
    errno = 0;
    // A size of 4 with a null request contradicts itself. The next two calls lack a place for the
    // buffer and for its length.
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 4, 0, kServiceSap, 0, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, nullptr, &len, 0, 0, kServiceSap, 0, 2), -1);
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, nullptr, 0, 0, kServiceSap, 0, 2), -1);
    EXPECT_EQ(buf, kUntouched);
}

TEST_F(CmiTest, EachCallClosesItsQueue) {
    auto svc = service(kServiceSap, {1, 0, 0, 0});
    ASSERT_TRUE(svc->ok());
    for (int i = 0; i < 20; ++i) {
        void *buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, kServiceSap, 0, kLongWait), 0);
        std::free(buf);
    }
    void *buf = kUntouched;
    uint32_t len = 0;
    // Nothing listens at 99, so this call fails; the directory check below then covers the queue
    // of a failed call as well as those of the 20 that succeeded.
    EXPECT_EQ(cmi_req_resp(2754, 2, nullptr, &buf, &len, 0, 0, 99, 0, kLongWait), -1);
    // Only the service's socket is left in the runtime directory.
    EXPECT_EQ(list_dir(rt_), std::vector<std::string>{"fe000000.80"});
    EXPECT_EQ(seen().count, 20);
}

}  // namespace
}  // namespace mtstest
