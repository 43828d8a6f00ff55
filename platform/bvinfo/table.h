// The table of identifiers that a program sets (bvinfo_table_set): looked
// at before anything else, shared by every thread.
#pragma once

#include <string_view>

#include "platform/bvinfo/text.h"

namespace bvinfo::table {

enum class Found { no, yes, out_of_memory };
// The entry of `name`, its identifier put into `swid`.
Found look_up(std::string_view name, Text &swid);
// Adds or replaces the entry of `name`, or removes it for a null swid. 0,
// or an errno value.
int set(std::string_view name, const char *swid);
void clear();

}  // namespace bvinfo::table
