// The store as bootvard serves it: read again before a request when it may
// have changed since it was last read, read again on SIGHUP, and cleared by
// a clear-all request; each outcome logged.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "common/store/store.h"
#include "service/handler.h"
#include "service/wait.h"

namespace bvd {

class ServedStore {
  public:
    // `wait` watches the store's folders, once open.
    ServedStore(bvstore::File &file, Wait &wait) : file_(file), wait_(wait) {}

    // Once the watch is open: whether the store is watched, and a line when
    // it is not.
    void watch_opened();
    // A watched folder reported a change to the store: it is looked at
    // before the next request.
    void changed() { changed_ = true; }
    // Reads the store again, whether or not it looks changed (SIGHUP).
    void reload();
    // Looks at the store when it may have changed since it was last read.
    void refresh();
    // Clears the store for the clear-all request that `r` answers; `r` then
    // tells when the store could not be written, or not durably.
    void clear_all(std::span<const uint8_t> request, uint32_t opcode, Reply &r);

    const bvstore::Snapshot &contents() const { return file_.contents(); }
    const std::string &path() const { return file_.path(); }
    // When the service last read the store, in seconds since the epoch.
    int64_t read_at() const { return read_at_; }

  private:
    bvstore::File &file_;
    Wait &wait_;
    // A watched folder reported a change to the store, or a writer held it
    // when it was last looked at: it is looked at before the next request.
    // True at first, for a change made between the store's first reading
    // and the start of its watch.
    bool changed_ = true;
    bool watched_ = false;  // whether the store's watch was there when last looked at
    // The store was read just before it is served.
    int64_t read_at_ = static_cast<int64_t>(std::time(nullptr));
    void read_now() { read_at_ = static_cast<int64_t>(std::time(nullptr)); }
};

}  // namespace bvd
