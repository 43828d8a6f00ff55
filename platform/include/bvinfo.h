/*
 * Boot-variable info library: the software identifier of a boot variable.
 * bvinfo_fetch_by_name() selects a variable; bvinfo_swid_get() returns the
 * identifier of the variable last fetched on this thread, leaving *status at
 * 0, or stores a non-zero status and returns null.
 */
#ifndef BVINFO_H
#define BVINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int bvinfo_fetch_by_name(const char *name, uint32_t flags);
const char *bvinfo_swid_get(uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* BVINFO_H */
