// The software identifiers that the service published beside its socket in
// the runtime directory (common/swids/format.h): mapped once for each file
// the service publishes, and looked up with no system call but one look at
// the file's name that tells whether it is still the file mapped.
//
// The service replaces the file by renaming a new one over it before it
// answers from a store that changed, and never writes a published file in
// place. So one fstatat() of the name after an answer came tells whether
// the mapping is current: the same device and inode (a file kept mapped
// keeps its inode, which no new file can take meanwhile), size,
// modification and change times (an edit or a change of owner or mode in
// place shows in them). The identifier given is then never older than the
// answer it follows.
//
// A file is trusted under the runtime directory's rules and refused
// otherwise, and the service asked instead: it must be a regular file with
// one name, not a symbolic link (opened with O_NOFOLLOW, checked on the
// descriptor), of root or of the user, writable by nobody else, and laid
// out as its header says, every size and offset within what was mapped.
#pragma once

#include <string_view>

#include "platform/bvinfo/service_link.h"
#include "platform/bvinfo/text.h"

namespace bvinfo {

enum class Published {
    found,    // the identifier is in `swid`
    unknown,  // the service knows no variable of that name
    invalid,  // a name that the service would refuse
    none,     // no file to go by, or one refused: ask the service
};

// What the service published about `name`, in the runtime directory that
// `link` holds. When a file is there and refused, why is added to `why`.
Published look_up_published(const LinkUse &link, std::string_view name, Text &swid, Text &why);

// Around a fork: the lock of the mapping taken before, so that no thread
// holds it then, and let go after, in the parent and in the child. It is
// never held with the links' lock, so either may be taken first.
void lock_mapping_for_fork();
void unlock_mapping_after_fork();

}  // namespace bvinfo
