// Every layer of the throttle module in one include, for the unit tests,
// benchmarks and fuzz targets, which test internals on purpose.  The
// module's own sources include their layer's header instead (see
// throttle_record.h), and the build refuses this one from them.
#ifndef THROTTLE_PRIVATE_H
#define THROTTLE_PRIVATE_H

#if defined(VARN_LAYER_ACCESSLIST) || defined(VARN_LAYER_THROTTLE)
#error "throttle_private.h: the tests' header, included from a library source"
#endif

#include "throttle_simul.h"

#endif // THROTTLE_PRIVATE_H
