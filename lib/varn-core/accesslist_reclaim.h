// Reader sections and the freeing of replaced lists (accesslist_reclaim.cpp):
// epoch-based reclamation over a fixed table of reader slots.
#ifndef ACCESSLIST_RECLAIM_H
#define ACCESSLIST_RECLAIM_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 4)
#error "accesslist_reclaim.h: an include from below its layer (A4)"
#endif

#include "accesslist_load.h"

// Reader slots: threads reading at once beyond this many share one counter,
// which only delays freeing.
enum { _accesslist_reader_slots = 128 };

// Opens this thread's reader section: until it ends, no list that the
// thread can reach from the registry is freed.  Sections do not nest.
void _accesslist_read_begin();
// Ends it; frees replaced lists that no section can still read, when some
// wait (a relaxed load when none do).
void _accesslist_read_end();

// Keeps every reader on the sequentially consistent slot store, as where
// the kernel refuses expedited barriers.  Before the process's first
// section only: a test of that path calls it.
void _accesslist_reclaim_keep_symmetric();

// Hands a list that no longer lies in the registry's chains to the
// reclamation; it is freed once every section that may have found it has
// ended.  Under the registry's mutex, after the list was unlinked.
void _accesslist_retire(accesslist_t *list);
// Frees the retired lists no section can read; 0 when all are gone, else
// how many still wait.  Any thread, in no section of its own.
int _accesslist_reclaim();
// Frees a list that no other thread can reach: its entries, its index and
// the text the library read for it.
void _accesslist_free(accesslist_t *list);

// Scoped reader section, open only while reloading is on (`on`).
class _accesslist_section_t {
  public:
    explicit _accesslist_section_t(bool on) : on_(on) {
        if (on_)
            _accesslist_read_begin();
    }
    ~_accesslist_section_t() {
        if (on_)
            _accesslist_read_end();
    }
    _accesslist_section_t(const _accesslist_section_t &) = delete;
    _accesslist_section_t &operator=(const _accesslist_section_t &) = delete;

  private:
    bool on_;
};

#endif // ACCESSLIST_RECLAIM_H
