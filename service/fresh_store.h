// Where the store is when nobody names it, and the empty store that a fresh
// install starts with.
#pragma once

#include <string>

namespace bvd {

// The store in the service's state directory: store.json in the first
// folder of $STATE_DIRECTORY, which the service manager sets, else in
// /var/lib/bootvard.
std::string default_store_path();

// Creates an empty store at `path` when nothing is there: a new file (never
// through a link, never over another file), synced with its folder. True
// with `created` telling whether it made one; false with `why`. The folder
// must exist.
bool create_missing_store(const std::string &path, bool &created, std::string &why);

}  // namespace bvd
