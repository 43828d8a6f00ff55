// Marks the definitions of the library's exported names. Everything else is
// hidden; the linker version script lists the same names.
#pragma once

#define BOOTVAR_EXPORT extern "C" __attribute__((visibility("default")))

// For definitions of exported data, whose declarations in the public header
// already give them C linkage.
#define BOOTVAR_EXPORT_DATA __attribute__((visibility("default")))

// For internal data shared between the library's files: never exported, so
// that the library reads it directly rather than through its GOT.
#define BOOTVAR_HIDDEN __attribute__((visibility("hidden")))
