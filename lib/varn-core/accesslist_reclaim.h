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

// The reader state a section's common path reads, inline in every callout
// (accesslist_reclaim.cpp owns it and tells how it is ordered).
struct alignas(64) _accesslist_slot_t {
    std::atomic<uint64_t> epoch{0}; // the epoch the section began at, 0 when idle
    std::atomic<int> owned{0};      // a thread holds the slot
};
extern _accesslist_slot_t _accesslist_slots[_accesslist_reader_slots];
extern std::atomic<uint64_t> _accesslist_epoch;
// Retired lists not freed yet.
extern std::atomic<int> _accesslist_waiting;
// Readers may store their slot relaxed: set once, after the registration
// of the process for expedited barriers succeeded.
extern std::atomic<bool> _accesslist_asymmetric;
// This thread's reader state, one record so that a library loaded at run
// time finds it with one look-up of its thread-local block.  `fast` is set
// once the thread holds a slot and has seen `_accesslist_asymmetric` true
// (an acquire load, so that every later section of the thread comes after
// the registration): a section's common path then reads this one word.
struct _accesslist_reader_t {
    std::atomic<uint64_t> *fast; // the slot's epoch, stored relaxed; null: the slow path
    int slot;                    // the slot + 1; 0: none
    uint64_t miss;               // slots given back + 1 at the last failed search; 0: none failed
};
extern __thread _accesslist_reader_t _accesslist_me;

// A section's other paths: a thread's first section, one without a slot, and
// the symmetric store; they answer the section's kind (below) and its slot.
int _accesslist_read_begin_slow(std::atomic<uint64_t> **slot);
// Ends a section of kind 2, then frees what waits; and the freeing alone.
void _accesslist_read_end_unslotted();
void _accesslist_reclaim_waiting();

// Scoped reader section, open only while reloading is on (`on`): until it
// ends, no list that the thread can reach from the registry is freed.
// Sections do not nest.  It keeps its kind (0 none, 1 in this thread's
// slot, 2 counted among those without one) and its slot itself, so that
// the common path, inline in every callout, writes nothing but the slot.
class _accesslist_section_t {
  public:
    explicit _accesslist_section_t(bool on) {
        if (on)
            open();
    }
    ~_accesslist_section_t() {
        if (kind_ != 0)
            close();
    }
    _accesslist_section_t(const _accesslist_section_t &) = delete;
    _accesslist_section_t &operator=(const _accesslist_section_t &) = delete;

  private:
    void open() {
        slot_ = _accesslist_me.fast;
        if (slot_ == nullptr) {
            kind_ = _accesslist_read_begin_slow(&slot_);
            return;
        }
        slot_->store(_accesslist_epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        kind_ = 1;
    }
    // Frees replaced lists that no section can still read, when some wait
    // (a relaxed load when none do).
    void close() {
        if (kind_ != 1) {
            _accesslist_read_end_unslotted();
            return;
        }
        slot_->store(0, std::memory_order_release);
        if (_accesslist_waiting.load(std::memory_order_relaxed) != 0)
            _accesslist_reclaim_waiting();
    }
    std::atomic<uint64_t> *slot_ = nullptr;
    int kind_ = 0;
};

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

#endif // ACCESSLIST_RECLAIM_H
