// Compiles the checks of the public headers against the tables of codes and
// TLV types into every build of the tools and the service.
#include "common/codes/api_check.h"
