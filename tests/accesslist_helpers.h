// Helpers shared by the access-list tests: readers of a list's entries, and
// the support helpers they use (the temporary directory, standard-output
// capture, the callout caller) named into the namespace.
#ifndef ACCESSLIST_HELPERS_H
#define ACCESSLIST_HELPERS_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "accesslist_private.h"
#include "support.h"
#include "varn_host.h"
#include "varnmap.h"

namespace accesslist_test {

using support::lines_of;
using support::TempDir;

using support::Answer;
using support::call;
using support::Stdout;

// A fresh unregistered list, as the loader fills one.  Kept reachable for
// the life of the process, as the library keeps its own lists.
inline accesslist_t *new_test_list() {
    static auto *keep = new std::vector<accesslist_t *>;
    keep->push_back(new accesslist_t());
    return keep->back();
}

// Every entry of a list, bucket by bucket, each chain in order.
inline std::vector<std::string> entries_of(const accesslist_t *list) {
    std::vector<std::string> out;
    for (const accesslist_bucket_t &b : list->hashtable)
        for (const accesslist_item_t *e = b.first; e != nullptr; e = e->next)
            out.push_back(std::string(e->offset, static_cast<size_t>(e->len)));
    return out;
}

// The entries of one bucket, in chain order.
inline std::vector<std::string> bucket_of(const accesslist_t *list, int n) {
    std::vector<std::string> out;
    for (const accesslist_item_t *e = list->hashtable[n].first; e != nullptr; e = e->next)
        out.push_back(std::string(e->offset, static_cast<size_t>(e->len)));
    return out;
}

// The dump of an empty list: the 137 bucket headers.
inline std::string empty_dump() {
    std::string out;
    for (int n = 0; n < 137; n++)
        out += "Bucket " + std::to_string(n) + " -----\n";
    return out;
}

} // namespace accesslist_test

#endif
