// The relayed-address list and the dump entry points (accesslist_dump.cpp).
#ifndef ACCESSLIST_DUMP_H
#define ACCESSLIST_DUMP_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 6)
#error "accesslist_dump.h: an include from below its layer (A6)"
#endif

#include "accesslist_callout.h"

// The relayed-address list, outside the registry; written by dump_relayed_ip.
extern accesslist_t _relay_accesslist;
// Re-reads the trace level and the relayed list's name and reloads the list.
void _relayed_ip_init(void);

#endif // ACCESSLIST_DUMP_H
