// Reply dispatch: sorts the messages the caller received into boot-variable
// replies, which are delivered and dropped (0), and everything else, which
// stays with the caller (-1).
#pragma once

#include <cstdint>

#include "mts.h"

namespace bv {

int32_t dispatch(mts_msg *msg);

}  // namespace bv
