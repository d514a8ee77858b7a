// What the list verbs (query, check, explain, dump --address) share: a list
// file's name expanded as the callouts expand it, the file checked before
// the library is asked, and a callout argument built around any key.
#ifndef VARNMAP_LIST_FILE_H
#define VARNMAP_LIST_FILE_H

#include <string>

#include "session.h"

namespace varnmap {

// Which callout a list is loaded and asked by.
enum class ListKind { plain, ci, address };

// The callout of that kind: vnmap_is_in_list, _cilist or _list_of_ip.
const char *list_routine(ListKind kind);

// `name` expanded through the host as the callouts expand it
// (VARN_TABLE:blocked.txt becomes VARN_TABLE's value + blocked.txt).  False
// with *error when the host cannot expand it (too long).
bool expand_list_name(Session &s, const std::string &name, std::string *path, std::string *error);

// True when `path` is a regular file that can be read; else *error says
// why, as "cannot read list PATH: REASON".
bool list_readable(const std::string &path, std::string *error);

// The argument of a membership callout asking for `key` in the list `name`
// with the result `result`: its first byte a separator that none of the
// three holds.  False when every separator the command tries occurs.
bool list_argument(const std::string &key, const std::string &name, const std::string &result,
                   std::string *argument);

} // namespace varnmap

#endif
