// The software identifiers of the store as bootvard serves it, published
// beside its queue's socket in the transport's runtime directory
// (common/swids/format.h), so that the info library of its clients reads
// them instead of asking: a synchronous URI lookup then costs its clients
// one round trip, not two.
//
// The file is replaced whole, by a rename, before a request is answered
// from a store whose contents changed: a client that looks after an answer
// came finds identifiers no older than that answer. It is readable by those
// who may ask the service and nobody else: mode 0600, or 0640 with the
// group that the service serves (--group), as the queue's socket is.
//
// Nothing is published while lookups must go over the wire to be seen or
// to be answered otherwise than the store says: while the service's traffic
// is captured (--capture) or watched (bootvarctl monitor), while it replays
// a capture (--replay), and while faults hit the software-identifier
// request (a drop or a delay); what was published is withdrawn then, and
// when the service stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/store/snapshot.h"
#include "service/faults.h"

namespace bvd {

class SwidSnapshot {
  public:
    // Publishes into the runtime directory `dir`, for the members of
    // `group` too when there is one. A file left at the name by a service
    // that stopped without withdrawing it is removed at once.
    SwidSnapshot(const std::string &dir, std::optional<gid_t> group);
    // Withdraws what was published.
    ~SwidSnapshot();
    SwidSnapshot(const SwidSnapshot &) = delete;
    SwidSnapshot &operator=(const SwidSnapshot &) = delete;

    // Before a request is answered from `contents`: publishes their
    // identifiers unless they are those published, or tried last; or, when
    // lookups must go `over_the_wire`, withdraws what was published. A
    // failure to publish is logged once and withdraws the file: clients then
    // ask, and the next change of the store tries again.
    void keep_up(const bvstore::Snapshot &contents, bool over_the_wire);

    bool published() const { return published_; }
    // Files published since the service started.
    uint64_t publications() const { return publications_; }
    const std::string &path() const { return path_; }

  private:
    bool publish(const bvstore::Snapshot &contents, std::string &why);
    void withdraw();

    int dir_ = -1;
    std::string path_;
    std::optional<gid_t> group_;
    bool published_ = false;
    bool failing_ = false;       // the last try failed, and was logged
    uint64_t tried_serial_ = 0;  // of the contents tried last; 0: none
    uint64_t publications_ = 0;
};

// The service's one publisher: started beside its queue once it serves,
// kept up by the serving loop before each request is answered, stopped
// before its queues close.
void swids_start(int queue, std::optional<gid_t> group);
// `faults`: those in force for this request; `replaying`: --replay.
void swids_keep_up(const bvstore::Snapshot &contents, const Faults &faults, bool replaying);
void swids_stop();

}  // namespace bvd
