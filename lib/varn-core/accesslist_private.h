// Every layer of the access-list module in one include, for the unit tests,
// benchmarks and fuzz targets, which test internals on purpose.  The
// module's own sources include their layer's header instead (see
// accesslist_list.h), and the build refuses this one from them.
#ifndef ACCESSLIST_PRIVATE_H
#define ACCESSLIST_PRIVATE_H

#if defined(VARN_LAYER_ACCESSLIST) || defined(VARN_LAYER_THROTTLE)
#error "accesslist_private.h: the tests' header, included from a library source"
#endif

#include "accesslist_dump.h"
#include "accesslist_reclaim.h"

#endif // ACCESSLIST_PRIVATE_H
