// What bootvard's serving loop waits for, in one descriptor set: the
// signals, its queues and changes to its store file. A wait is the only
// system call a round of the loop costs beside its requests' receives and
// their answers' sends; the store is looked at again only when the folders
// that hold it report a change (inotify), so that an edit completed before a
// request is seen by that request without a look at the file per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bvd {

class Wait {
  public:
    Wait() = default;
    ~Wait();
    Wait(const Wait &) = delete;
    Wait &operator=(const Wait &) = delete;

    // At most this many queues.
    static constexpr size_t kMaxQueues = 32;

    // One set over the descriptor of each queue (in the order given) and a
    // watch of the folders that hold `store_path`: the folder of the path
    // itself and, through symbolic links, that of the file it names. The
    // watch reports changes from here on, so a change made after the store
    // was last read and before this call is not among them. 0, or -1 with
    // `why`. A store that cannot be watched does not fail it: watching() is
    // false then, and the caller looks at the store before every request.
    int open(const std::vector<int> &queue_fds, const std::string &store_path, std::string &why);
    // Adds the signal descriptor to the set. 0, or -1 with `why`.
    int add_signals(int signal_fd, std::string &why);
    // Adds the descriptor of the service's taps (capture.h). 0, or -1 with
    // `why`.
    int add_taps(int taps_fd, std::string &why);
    // Whether changes to the store are reported; false after open() could
    // not watch it (why_not() says why).
    bool watching() const { return watch_fd_ >= 0; }
    const std::string &why_not() const { return why_not_; }

    struct Ready {
        bool signal = false;
        bool taps = false;  // a tap of the traffic has something to do
        // The store may have changed: a watched folder reported a change to
        // one of the store's names, or reports may have been lost.
        bool store = false;
        uint32_t queues = 0;  // bit i: the queue of index i given to open()
    };
    // Waits until something is ready or `timeout_ms` passes (-1: no limit).
    // The store's reports are read here, so that ready.store covers every
    // change made before the wait returned. 0 (ready filled, possibly with
    // nothing when the time ran out or a signal interrupted the wait), or -1
    // with errno.
    int wait(int timeout_ms, Ready &ready);

    // After the store was looked at: watches the folder of the file the
    // path names now, when a link was pointed elsewhere.
    void follow_store();

  private:
    void watch_store();
    bool read_reports();

    int epoll_fd_ = -1;
    int watch_fd_ = -1;
    std::vector<int> queue_fds_;
    std::string store_path_;
    // The watched folders, each with the store's name in it.
    struct Watched {
        int wd;
        std::string folder;
        std::string name;
    };
    std::vector<Watched> watched_;
    std::string why_not_;
};

}  // namespace bvd
