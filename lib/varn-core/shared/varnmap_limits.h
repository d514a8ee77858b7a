// The library's size limits that the varnmap command must respect to predict
// what a callout does with what it is given (the policy server checks a
// value before a routine sees it, so that nothing is cut or dropped on the
// way).  Each limit is defined here once and the library's own code uses
// it; the command derives its bounds from these.  Header-only, with no
// includes, so that the command may include it without any module's
// private header.
#ifndef VARNMAP_LIMITS_H
#define VARNMAP_LIMITS_H

// The access-list module keeps a list under its expanded file name; a
// longer name is never found (the callout answers 0).
enum {
    _accesslist_file_size = 248, // bytes of accesslist_t::file, NUL included
    _accesslist_name_max = 247,  // longest name a list can hold, bytes
};
static_assert(_accesslist_name_max + 1 == _accesslist_file_size,
              "a list's name and its NUL fill accesslist_t::file");

// The longest argument a throttle callout evaluates, bytes; a longer one is
// accepted unevaluated, since cutting it could drop or change a parameter.
enum { _throttle_arg_max = 255 };
// The longest interval of VARN_LIST_RELOAD (and `varnmap policy
// --list-reload`), in seconds: its milliseconds fit an int.
enum { _accesslist_reload_max = 2147483 };

#endif
