// placeholder
#include "throttle_private.h"
