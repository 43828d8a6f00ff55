/*
 * Gives each test a private runtime directory and environment, and short ways to send, receive and
 * inspect messages. The fixture notes the queues it opens, and at the end closes them before it
 * restores the variables and deletes the directory. Two helpers run threads of their own: one
 * answers requests until a stop message reaches it, the other sits in a receive for one reply
 * while the test acts on the same queue. Forged messages skip the library's send and go straight
 * to the queue's socket, with header fields of the test's choosing.
 */
#include "tests/platform/mts_env.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/mts/wire.h"

namespace mtstest {

namespace {
// The position of a name is also its index in had_env_ and saved_env_.
const char *const kEnvNames[kEnvCount] = {"MTS_RUNTIME_DIR", "XDG_RUNTIME_DIR",
                                          "MTS_TIMEOUT_SCALE_MS", "MTS_KEEP_MAX_MESSAGES",
                                          "MTS_KEEP_MAX_BYTES"};

// Returns 0 even if the removal fails, because any other value would end the walk and leave the
// rest in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}
}  // namespace

void MtsTest::SetUp() {
    for (int i = 0; i < kEnvCount; ++i) {
        const char *v = std::getenv(kEnvNames[i]);
        // Kept apart from the value, since an unset variable and an empty one are both saved as an
        // empty string.
        had_env_[i] = v != nullptr;
        saved_env_.emplace_back(kEnvNames[i], v ? v : "");
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mts-test-XXXXXX";
    // On failure SetUp ends here with tmp_ still empty, and TearDown then removes nothing.
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    tmp_ = tmpl;
    rt_ = tmp_ + "/rt";
    setenv("MTS_RUNTIME_DIR", rt_.c_str(), 1);
    setenv("MTS_TIMEOUT_SCALE_MS", std::to_string(kScaleMs).c_str(), 1);
    // Limits inherited from the caller's environment would change what the tests see; a test that
    // needs others sets them before it opens a queue.
    unsetenv("MTS_KEEP_MAX_MESSAGES");
    unsetenv("MTS_KEEP_MAX_BYTES");
}

void MtsTest::TearDown() {
    // Closed first, while the directory and the settings they were opened with are still there.
    for (int q : queues_) mts_queue_close(q);
    queues_.clear();
    for (int i = 0; i < kEnvCount; ++i) {
        if (had_env_[i]) setenv(kEnvNames[i], saved_env_[i].second.c_str(), 1);
        else unsetenv(kEnvNames[i]);
    }
    // Depth first, so that a directory is empty when its turn comes; symbolic links are removed
    // and not followed.
    if (!tmp_.empty()) nftw(tmp_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int MtsTest::open(uint32_t node, uint32_t sap) {
    const int q = mts_queue_open(node, sap);
    // A failed open is passed on without a note, so that tests can expect -1.
    if (q >= 0) queues_.push_back(q);
    return q;
}

void MtsTest::close(int q) {
    // The number is then forgotten, or TearDown would close it a second time.
    EXPECT_EQ(mts_queue_close(q), 0);
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        if (*it == q) {
            queues_.erase(it);
            break;
        }
    }
}

mts_recv_opts recv_opts(uint32_t token, uint32_t timeout) {
    mts_recv_opts o{};
    o.word[MTS_RECV_OPT_FLAGS] = 1;
    o.word[MTS_RECV_OPT_TIMEOUT] = timeout;
    o.word[MTS_RECV_OPT_TOKEN] = token;
    return o;
}

std::string text_of(const mts_msg &m) {
    const void *p = mts_payload_get(&m);
    // Built from pointer and size, so zero bytes inside a payload are kept. A message without
    // payload gives an empty string.
    return p ? std::string(static_cast<const char *>(p), mts_payload_size_get(&m)) : std::string();
}

std::string next_text(int q, uint32_t timeout) {
    mts_recv_opts o = recv_opts(0, timeout);
    mts_msg m;
    // Any failure gives this word, not only a timeout.
    if (mts_recv(q, &m, &o) != 0) return "none";
    std::string text = text_of(m);
    mts_drop(q, &m);
    return text;
}

int send_text(int q, mts_addr dst, uint32_t opcode, const std::string &text, mts_msg *sent) {
    // An empty text goes out as a message without payload.
    return mts_send(q, dst, opcode, text.empty() ? nullptr : text.data(),
                    static_cast<uint32_t>(text.size()), sent, 0, 0);
}

mts_addr source_of(const mts_msg &m) {
    mts_addr a{0, 0};
    EXPECT_EQ(mts_src_get(&m, &a), 0);
    return a;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one. Names come in the order
    // the system lists them, which is not sorted.
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

std::string socket_path(const std::string &rt, uint32_t node, uint32_t sap) {
    char name[32];
    // Node 0x22 and sap 40001 give /00000022.40001. The longest name takes 20 characters, so 32
    // bytes are enough.
    std::snprintf(name, sizeof name, "/%08x.%u", node, sap);
    return rt + name;
}

int forge(const std::string &rt, mts_addr to, const Forged &f, const std::string &payload) {
    const uint32_t flags = f.response ? mts::kFlagResponse : 0;
    const mts::WireHeader h =
        mts::wire_header(f.opcode, f.token, flags, f.src.node, f.src.sap, f.reply_key);
    // Header and payload go into one buffer because the socket keeps record boundaries: two sends
    // would arrive as two messages.
    std::string datagram(reinterpret_cast<const char *>(&h), sizeof h);
    datagram += payload;
    // A connection of the forger's own to the queue, as every sender has,
    // kept from one message to the next and made again when the queue at
    // that path is another one.
    static std::map<std::string, int> connections;
    const std::string path = socket_path(rt, to.node, to.sap);
    // A kept connection may lead to a queue that has since closed. The first send then fails with
    // EPIPE or ECONNRESET, and the second round connects anew. Other errors are returned at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A path not seen before starts at 0, which stands for no connection. As a reference, fd
        // updates the map directly.
        int &fd = connections[path];
        if (fd <= 0) {
            fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
                // Saved because close may change errno, which the caller reads.
                const int err = errno;
                ::close(fd);
                fd = 0;
                errno = err;
                return -1;
            }
        }
        // Without the flag a closed peer would raise SIGPIPE and end the test program instead of
        // returning EPIPE.
        const ssize_t n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(datagram.size())) return 0;
        const int err = errno;
        ::close(fd);
        fd = 0;
        errno = err;
        if (err != EPIPE && err != ECONNRESET) return -1;
    }
    return -1;
}

mts_queue_stats stats_of(int q) {
    mts_queue_stats st{};
    EXPECT_EQ(mts_queue_stats_get(q, &st), 0) << std::strerror(errno);
    return st;
}

bool settles(int q, const std::function<bool(const mts_queue_stats &)> &done) {
    // Looks about once a millisecond for at least ten seconds, then one last time after the final
    // sleep.
    for (int i = 0; i < 10000; ++i) {
        if (done(stats_of(q))) return true;
        usleep(1000);
    }
    return done(stats_of(q));
}

// The service takes the request before the thread starts, so once this returns request_ is ready
// to answer. The token is stored before the start as well, because the thread reads it.
WaitingClient::WaitingClient(int cli, int svc, mts_addr svc_addr, uint32_t timeout)
    : cli_(cli), svc_(svc) {
    mts_msg sent;
    EXPECT_EQ(send_text(cli, svc_addr, 2777, "wanted", &sent), 0) << std::strerror(errno);
    token_ = mts_rr_token_get(&sent);
    mts_drop(cli, &sent);
    mts_recv_opts any = recv_opts(0, kLongWait);
    EXPECT_EQ(mts_recv(svc, &request_, &any), 0) << std::strerror(errno);
    // The timeout is copied, since the parameter is gone once the constructor returns.
    thread_ = std::thread([this, timeout] {
        mts_recv_opts mine = recv_opts(token_, timeout);
        mts_msg m;
        if (mts_recv(cli_, &m, &mine) != 0) {
            // The thread alone writes got_, and result reads it only after the join, so no lock is
            // needed.
            got_ = "error " + std::to_string(errno);
            return;
        }
        got_ = text_of(m);
        mts_drop(cli_, &m);
    });
}

WaitingClient::~WaitingClient() {
    // If nobody answered, this waits until the receive's own timeout ends it.
    if (thread_.joinable()) thread_.join();
    mts_drop(svc_, &request_);
}

// The answering queue is a parameter, so a reply can also come from a queue other than the one
// that took the request.
void WaitingClient::answer_from(int q, const std::string &text) {
    EXPECT_EQ(mts_reply(q, &request_, text.data(), static_cast<uint32_t>(text.size())), 0)
        << std::strerror(errno);
}

std::string WaitingClient::result() {
    // The check lets result be called more than once, and before the destructor.
    if (thread_.joinable()) thread_.join();
    return got_;
}

Service::Service(uint32_t node, uint32_t sap, Handler handler)
    : node_(node), sap_(sap), q_(mts_queue_open(node, sap)), handler_(std::move(handler)) {
    // If the open failed there is no thread, and stop returns at once.
    if (q_ >= 0) thread_ = std::thread([this] { run(); });
}

Service::~Service() { stop(); }

void Service::stop() {
    if (!thread_.joinable()) return;
    // The thread waits without a timeout, so a message has to wake it; a queue of its own sends
    // that message. q_ is closed only after the join, because the thread receives on it until
    // then.
    const int q = mts_queue_open(0, 0);
    EXPECT_GE(q, 0);
    mts_msg sent;
    EXPECT_EQ(mts_send(q, mts_addr{node_, sap_}, kStopOpcode, nullptr, 0, &sent, 0, 0), 0);
    mts_drop(q, &sent);
    mts_queue_close(q);
    thread_.join();
    mts_queue_close(q_);
    q_ = -1;
}

void Service::run() {
    for (;;) {
        mts_recv_opts o = recv_opts(0, MTS_RECV_WAIT_FOREVER);
        mts_msg m;
        if (mts_recv(q_, &m, &o) != 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "service receive failed: " << std::strerror(errno);
            return;
        }
        // The stop message is handled here and never reaches the handler.
        if (mts_opc_get(&m) == kStopOpcode) {
            mts_drop(q_, &m);
            return;
        }
        // The handler takes over the message and has to drop it, as echo does; this loop does not.
        handler_(q_, m);
    }
}

void Service::echo(int q, mts_msg &msg) {
    const void *p = mts_payload_get(&msg);
    // The payload belongs to msg, so the reply must be sent before the drop.
    EXPECT_EQ(mts_reply(q, &msg, p, mts_payload_size_get(&msg)), 0) << std::strerror(errno);
    mts_drop(q, &msg);
}

}  // namespace mtstest
