// Faults in syncing folders: the test program defines fsync(2) itself, so
// that the store's code in it meets the failure for real.
#pragma once

namespace syncfault {

// From now on, fsync of a folder fails with `err` (0: succeeds again).
void fail_folders(int err);

}  // namespace syncfault
