#include "service/served_store.h"

#include <malloc.h>

#include "service/log.h"
#include "service/status.h"

namespace bvd {

namespace {

// A large store read or rewritten leaves what it freed with the allocator;
// given back to the system, the service's resident memory follows the
// store it holds.
void give_back_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

void ServedStore::watch_opened() {
    watched_ = wait_.watching();
    if (!watched_)
        note(kLogWarning, "%s: %s; the store is looked at before every request", file_.path().c_str(),
             wait_.why_not().c_str());
}

void ServedStore::reload() {
    const auto outcome = file_.load();
    // A reload that could not take the lock leaves the store to be looked
    // at before the next request.
    changed_ = file_.pending();
    switch (outcome) {
    case bvstore::File::Outcome::Failed:
        note(kLogErr, "%s; keeping the variables read before", file_.error().c_str());
        break;
    default:
        read_now();
        note(kLogInfo, "reloaded %s", file_.path().c_str());
        give_back_memory();
        break;
    }
    wait_.follow_store();
}

void ServedStore::refresh() {
    if (wait_.watching() && !changed_) return;
    if (watched_ && !wait_.watching()) {
        // A watched folder went away and could not be watched again.
        watched_ = false;
        note(kLogWarning, "%s: %s; the store is looked at before every request", file_.path().c_str(),
             wait_.why_not().c_str());
    }
    switch (file_.refresh()) {
    case bvstore::File::Outcome::Loaded:
        read_now();
        note(kLogInfo, "reloaded %s", file_.path().c_str());
        give_back_memory();
        break;
    case bvstore::File::Outcome::Failed:
        note(kLogErr, "%s; keeping the variables read before", file_.error().c_str());
        break;
    case bvstore::File::Outcome::Unchanged:
        break;
    }
    changed_ = file_.pending();
    wait_.follow_store();
}

// Clear-all applies to the store as it is on disk when it is written, not
// to the copy the request was answered from: the handler runs again on
// whatever the store holds by then.
void ServedStore::clear_all(std::span<const uint8_t> request, uint32_t opcode, Reply &r) {
    r.update.reset();
    auto result = file_.update_contents(
        [&](const bvstore::Snapshot &now) { return handle_request(now, request, opcode).update; });
    give_back_memory();
    if (result.kind != bvstore::UpdateResult::Kind::kNotWritten) read_now();
    switch (result.kind) {
    case bvstore::UpdateResult::Kind::kWritten:
        if (result.rereads)
            note(kLogInfo, "the store changed while it was being cleared; cleared it as it is now");
        note(kLogInfo, "cleared all variables");
        return;
    case bvstore::UpdateResult::Kind::kNotDurable:
        note(kLogErr, "cleared all variables, but %s: the change may not survive a crash",
             result.why.c_str());
        r.bytes = clear_all_answer(kClearedNotDurable);
        r.status = kClearedNotDurable;
        r.reason = "store cleared, not durable";
        return;
    case bvstore::UpdateResult::Kind::kNotWritten:
        note(kLogErr, "cannot clear %s: %s", file_.path().c_str(), result.why.c_str());
        r.bytes = clear_all_answer(kStoreFailed);
        r.status = kStoreFailed;
        r.reason = "store not written";
        return;
    }
}

}  // namespace bvd
