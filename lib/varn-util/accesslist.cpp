// placeholder
#include "varnmap.h"
