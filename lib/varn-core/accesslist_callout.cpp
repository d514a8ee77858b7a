// The membership callouts (vnmap_is_in_list, vnmap_is_in_cilist,
// vnmap_is_in_list_of_ip) and the matching they run: a callout splits its
// argument into input, file name and result, finds the list in the registry
// or loads it (accesslist_registry.cpp), and asks it.  With no observer
// the lookup asks the list's index through the inline helpers of
// accesslist_index.h; with one (the trace writer while _accesslist_debug is
// on, or the caller's) it walks the chains, so that every comparison is an
// event (accesslist_events.h).  The trace text is the writer's alone
// (accesslist_trace.cpp).
//
// Any thread may call.  A lookup reads registered lists, which are never
// written again, so it takes no lock (a list not loaded yet is loaded, and
// with VARN_LIST_RELOAD a changed file reloaded, under the registry's rules;
// with it a lookup runs in a reader section, so that no list it found is
// freed before it ends); the argument is copied (on the stack up to 1024
// bytes) and never written.  A list asked by the other kind
// of callout than it was loaded for is told of once (the warning log).  The
// exports (lib/varnmap/) run them under varn_guard: an exception answers
// "no match".
#include "accesslist_callout.h"

#include "accesslist_reclaim.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <memory>
#include <new>

#include "accesslist_events.h"
#include "varn_core.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

pthread_once_t _accesslist_once = PTHREAD_ONCE_INIT;
// Stored (release) once the environment is read: the calls after the first
// skip the once-control's call.
std::atomic<bool> _accesslist_environment_read{false};

bool _accesslist_isalnum(char c) {
    return _accesslist_scan_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// atoi of an environment value, clamped to the range of an int.  The whole
// value is read, as atoi reads it: leading blanks or zeros of any number.
int _accesslist_env_int(const char *text) {
    long long v = 0;
    _accesslist_atoi(text, static_cast<int>(strnlen(text, INT_MAX)), &v);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

namespace {

// The observer of a call that gave none: the trace writer while the trace
// is on, else none, and then no event is built.
inline accesslist_observer *_accesslist_observer_or_trace(accesslist_observer *given) {
    if (given != nullptr)
        return given;
    return _accesslist_level() != 0 ? _accesslist_trace_writer() : nullptr;
}

// The chain walk, telling `obs` (when not null) of the attempt, each
// comparison and the match.
int _accesslist_walk(const accesslist_t *accesslist, const char *str, int len, int partial,
                     int casesensitive, accesslist_observer *obs) {
    int n = _accesslist_hash(str, len);
    if (obs != nullptr)
        obs->attempt(str, len, partial);
    if (accesslist == nullptr || accesslist->hashtable[n].first == nullptr)
        return 0;
    for (const accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next) {
        if (obs != nullptr)
            obs->comparison(str, len, e->offset, e->len, 0);
        // A shorter entry qualifies under the partial rule only when the
        // input goes on with a '.' right after it.
        bool candidate = len == e->len || (partial != 0 && len > e->len && str[e->len] == '.');
        if (!candidate)
            continue;
        bool equal = casesensitive != 0 ? memcmp(str, e->offset, static_cast<size_t>(e->len)) == 0
                                        : _accesslist_equal_nocase(str, e->offset, e->len);
        if (equal) {
            if (obs != nullptr)
                obs->match();
            return 1;
        }
    }
    return 0;
}

// An observer told nothing: a chain walk that no one watches.
class _accesslist_silent_t : public accesslist_observer {
  public:
    void fields(int, const char *, const char *, int, const char *) override {}
    void attempt(const char *, int, int) override {}
    void comparison(const char *, int, const char *, int, int) override {}
    void match() override {}
    void ipv6(const char *, ipv6_outcome) override {}
    void result_too_long(size_t, int) override {}
    void other_kind(const char *, int, int) override {}
};

// Who watches a chain walk asked for by name: the trace writer while the
// trace is on, else the silent observer.
accesslist_observer *_accesslist_walker() {
    static _accesslist_silent_t silent;
    accesslist_observer *obs = _accesslist_observer_or_trace(nullptr);
    return obs != nullptr ? obs : &silent;
}

} // namespace

int _accesslist_match_chain(const accesslist_t *accesslist, const char *str, int len, int partial,
                            int casesensitive) {
    return _accesslist_walk(accesslist, str, len, partial, casesensitive,
                            _accesslist_observer_or_trace(nullptr));
}

int _accesslist_match_index(const accesslist_t *accesslist, const char *str, int len,
                            int casesensitive) {
    if (accesslist == nullptr || len < 0 || (str == nullptr && len > 0))
        return 0;
    const accesslist_index_t *idx = accesslist->index;
    if (idx == nullptr)
        return 0;
    const char *s = str != nullptr ? str : "";
    uint32_t tag = _accesslist_tag(idx->seed, s, static_cast<size_t>(len));
    return _accesslist_has(idx, s, len, tag, casesensitive != 0) ? 1 : 0;
}

namespace {

// The partial rule from the index: a shorter entry matches when it equals
// the input up to a '.' of the input and lies in the bucket of all `len`
// bytes, which the chain walk alone would visit.  The bucket of each prefix
// comes from the same running hash as the bucket of the whole input.
bool _accesslist_match_partial(const accesslist_t *list, const char *str, int len,
                               int casesensitive) {
    uint32_t whole = static_cast<uint32_t>(_accesslist_hash(str, len));
    uint32_t l = 0;
    for (int i = 0; i < len; i++) {
        if (str[i] == '.' && l % _accesslist_buckets == whole &&
            _accesslist_match_index(list, str, i, casesensitive) != 0)
            return true;
        l = _accesslist_chain_step(l, str[i]);
    }
    return false;
}

} // namespace

int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive) {
    if (_accesslist_level() != 0)
        return _accesslist_match_chain(accesslist, str, len, partial, casesensitive);
    if (accesslist == nullptr || len < 0)
        return 0;
    // An entry of all `len` bytes lies in their bucket, so the index's
    // exact answer is the chain's.
    if (_accesslist_match_index(accesslist, str, len, casesensitive) != 0)
        return 1;
    return partial != 0 && _accesslist_match_partial(accesslist, str, len, casesensitive) ? 1 : 0;
}

namespace {

// The address callout's attempts from the index, in the chain walk's order:
// the whole input first (a listed address ends the call there), then its
// dotted prefixes.  These are independent, so the slots of up to eight are
// fetched together: in a table larger than the caches their misses overlap.
bool _accesslist_find_address(const accesslist_index_t *idx, const char *input, int len,
                              uint32_t tag) {
    if (idx == nullptr || idx->cap == 0)
        return false;
    if (_accesslist_has_exact(idx, input, len, tag))
        return true;
    const int batch = 8;
    int lens[batch];
    uint32_t tags[batch];
    int n = 0;
    int k = len - 1;
    for (; k > 0 && n < batch; k--) {
        if (input[k] == '.')
            lens[n++] = k;
    }
    for (int i = 0; i < n; i++) {
        tags[i] = _accesslist_tag(idx->seed, input, static_cast<size_t>(lens[i]));
        _accesslist_prefetch_home(idx, tags[i], false);
    }
    for (int i = 0; i < n; i++) {
        if (_accesslist_has_exact(idx, input, lens[i], tags[i]))
            return true;
    }
    for (; k > 0; k--) { // an input of more than eight dotted prefixes
        if (input[k] == '.' &&
            _accesslist_has_exact(idx, input, k,
                                  _accesslist_tag(idx->seed, input, static_cast<size_t>(k))))
            return true;
    }
    return false;
}

// Whether the input may be an IPv6 address: every one has a ':' among its
// bytes 1 to 4 (a first group of 1 to 4 digits ends there, or it begins
// with "::"), and so one word test, not a search, sends an IPv4 input the
// way it went before IPv6.  The caller makes sure those 4 bytes are there
// to read whatever the input's length: the callout's split input is
// followed by at least 5 bytes of its copy (its NUL, the file name, its
// separator, the result and the copy's NUL); a ':' past
// its end only sends it to the IPv6 parse, which reads its length alone and
// refuses it.  A zero byte of x flags a ':' in w; the classic test's only
// false flag lies above a true one, so any flag is a ':'.
inline bool _accesslist_colon_ahead(const char *input) {
    uint32_t w;
    memcpy(&w, input + 1, 4);
    uint32_t x = w ^ 0x3a3a3a3au;
    return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}

// An IPv6 input to an address list: -1 when `input` is no IPv6 address (it
// is then matched as text), else whether a listed prefix holds it or, for an
// IPv4-mapped address, whether its IPv4 address (a.b.c.d) matches as an
// IPv4 input would.  No entry of an address list holds a ':' outside an
// IPv6 item, which is stored as a prefix alone, so the text attempts of an
// IPv6 input could not match and are not made.
bool _accesslist_find_tagged(const accesslist_t *list, const char *input, int len, uint32_t tag,
                             uint64_t seed, int kind, accesslist_observer *obs);

int _accesslist_find_ipv6(const accesslist_t *list, const char *input, int len, uint64_t seed,
                          accesslist_observer *obs) {
    unsigned char a[16];
    if (!_accesslist_ipv6_parse(input, len, a))
        return -1;
    bool in = _accesslist_net_has(list->net, a);
    char dotted[16];
    bool mapped = !in && _accesslist_net_mapped(a, dotted);
    if (obs != nullptr)
        obs->ipv6(input, in       ? accesslist_observer::ipv6_in_prefix
                         : mapped ? accesslist_observer::ipv6_as_ipv4
                                  : accesslist_observer::ipv6_in_none);
    if (in || !mapped)
        return in ? 1 : 0;
    size_t dlen = strlen(dotted);
    return _accesslist_find_tagged(list, dotted, static_cast<int>(dlen),
                                   _accesslist_tag(seed, dotted, dlen), seed,
                                   _accesslist_address_kind, obs)
               ? 1
               : 0;
}

// The index answers exact lengths only, and that gives the chain walk's
// answer for the address callout: an entry that matches an attempt under
// the partial rule is a dotted prefix of the input (its bytes, then a '.'),
// and every dotted prefix longer than 0 is asked by its own length later.
// An empty entry would be the one exception (a '.' at position 0 is never
// asked), and the loader never stores one.  `input` holds `len` bytes
// before its NUL, and `tag` is their caseless tag under `seed`: the callout
// has both already, and the 4 bytes after its first can be read
// (_accesslist_colon_ahead).
bool _accesslist_find_tagged(const accesslist_t *list, const char *input, int len, uint32_t tag,
                             uint64_t seed, int kind, accesslist_observer *obs) {
    // The word test first: an IPv4 input is done with IPv6 after it.
    int ipv6 = _accesslist_colon_ahead(input) && kind == _accesslist_address_kind &&
                       list != nullptr && (list->is_ip != 0 || list->net != nullptr)
                   ? _accesslist_find_ipv6(list, input, len, seed, obs)
                   : -1;
    if (ipv6 >= 0)
        return ipv6 != 0;
    if (obs == nullptr) {
        const accesslist_index_t *idx = list != nullptr ? list->index : nullptr;
        if (idx == nullptr)
            return false;
        if (idx->seed != seed) // a list re-keyed on its own
            tag = _accesslist_tag(idx->seed, input, static_cast<size_t>(len));
        if (kind == _accesslist_address_kind)
            return _accesslist_find_address(idx, input, len, tag);
        return _accesslist_has(idx, input, len, tag, kind == _accesslist_exact);
    }
    if (kind == _accesslist_exact)
        return _accesslist_walk(list, input, len, 0, 1, obs) != 0;
    if (kind == _accesslist_caseless)
        return _accesslist_walk(list, input, len, 0, 0, obs) != 0;
    // The whole input, then each dotted prefix, longest first: 10.1.2.3,
    // 10.1.2, 10.1, 10.  Position 0 is no split point, and the loop counts
    // down to it from below the input's length, so an empty input asks its
    // whole attempt alone.
    auto ask = [&](int n) { return _accesslist_walk(list, input, n, 1, 1, obs) != 0; };
    if (ask(len))
        return true;
    for (int n = len - 1; n > 0; n--) {
        if (input[n] == '.' && ask(n))
            return true;
    }
    return false;
}

} // namespace

bool _accesslist_find(const accesslist_t *list, const char *input, int kind, bool by_chain) {
    size_t len = strlen(input);
    uint64_t seed = _accesslist_seed();
    // A short input is read from a copy with room after it.
    char padded[8] = {};
    if (len < sizeof(padded) - 1)
        input = static_cast<const char *>(memcpy(padded, input, len));
    return _accesslist_find_tagged(list, input, static_cast<int>(len),
                                   _accesslist_tag(seed, input, len), seed, kind,
                                   by_chain ? _accesslist_walker() : nullptr);
}

namespace {

// Arguments up to this many bytes are split in a stack buffer; longer ones
// take a heap copy.
const size_t _accesslist_stack_arg = 1024;
// Zero bytes after the working copy's NUL: the separator search reads whole
// blocks of 16, and the block that holds the NUL then lies in the buffer.
const size_t _accesslist_arg_pad = 16;

// The first byte from `from` on of the `len` bytes at `p` that is `sep` or
// NUL, or `len`.  `p[len]` is NUL and zeros follow it (_accesslist_arg_pad),
// so the search reads whole blocks from `from` on with no tail and stops at
// `len` at the latest.  SSE2 where the processor has it, else eight bytes at
// a time: a byte of a word is zero where the word (or the word xor the
// separator repeated) has one, and the lowest flag of the classic test is
// always exact.
size_t _accesslist_stop(const char *p, size_t from, size_t len, char sep) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i seps16 = _mm_set1_epi8(sep), zeros16 = _mm_setzero_si128();
    for (;; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        int m =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, seps16), _mm_cmpeq_epi8(w, zeros16)));
        if (m != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
            return at < len ? at : len;
        }
    }
#else
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t seps = ones * static_cast<unsigned char>(sep);
    for (;; i += 8) {
        uint64_t w = _accesslist_load8(p + i);
        uint64_t x = w ^ seps;
        uint64_t m = ((w - ones) & ~w & highs) | ((x - ones) & ~x & highs);
        if (m != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctzll(m) >> 3);
            return at < len ? at : len;
        }
    }
#endif
}

// Splits the `len` bytes of the working copy (a NUL after them) into input,
// file name and result, as strtok_r splits the copy as a string with the
// chosen one-character separator: a NUL byte ends the text, separators
// before a field are skipped, a run of them counts as one, and whatever
// follows the third field's end is ignored.  False when fewer than three
// fields are found.  Each field ends at its first NUL: lens[f] is its strlen.
bool _accesslist_split(char *copy, size_t len, char **fields, size_t *lens) {
    if (len == 0 || copy[0] == '\0')
        return false;
    char sep = '|';
    size_t i = 0;
    if (!_accesslist_isalnum(copy[0])) {
        sep = copy[0];
        i = 1;
    }
    for (int f = 0; f < 3; f++) {
        while (i < len && copy[i] == sep)
            i++;
        if (i == len || copy[i] == '\0')
            return false;
        fields[f] = copy + i;
        size_t stop = _accesslist_stop(copy, i, len, sep);
        lens[f] = stop - i;
        if (stop < len && copy[stop] == '\0')
            len = stop; // the text ends here
        copy[stop] = '\0';
        i = stop < len ? stop + 1 : len;
    }
    return true;
}

// Hands the result text back, only when it fits the host's buffer.
int _accesslist_answer(const char *result, size_t len, char *res, int *res_len,
                       accesslist_observer *obs) {
    if (len + 1 > VARN_RES_SIZE) {
        if (obs != nullptr)
            obs->result_too_long(len, VARN_RES_SIZE);
        return 0;
    }
    if (res == nullptr || res_len == nullptr)
        return 0;
    memcpy(res, result, len + 1);
    *res_len = static_cast<int>(len);
    return -1;
}

// Tells the administrator, once per list, that a list loaded for one kind
// of callout is asked by the other: it answers as loaded, which is seldom
// what the rule meant.
void _accesslist_tell_kind(accesslist_t *list, int kind) {
    if ((vnlog_level & VARN_LOG_WARNING_BIT) == 0 ||
        list->kind_warned.exchange(1, std::memory_order_relaxed) != 0)
        return;
    const char *routine = kind == _accesslist_exact      ? "vnmap_is_in_list"
                          : kind == _accesslist_caseless ? "vnmap_is_in_cilist"
                                                         : "vnmap_is_in_list_of_ip";
    vnlog_warning("accesslist: list file %s was first loaded as %s; %s uses it as loaded",
                  list->file, list->is_ip != 0 ? "an address list" : "a plain list", routine);
}

// The list a call names: its file name expanded by the host, found in the
// registry or loaded now; null when there is none.  Tells `obs` of the
// fields first.
accesslist_t *_accesslist_list_of(char **fields, int kind, accesslist_observer *obs) {
    vstring expanded;
    expanded.length = -1;
    if (!os_get_tailors(fields[1], &expanded))
        return nullptr;
    if (expanded.length < 0 || expanded.length > static_cast<int>(sizeof(expanded.body)))
        return nullptr;
    if (obs != nullptr)
        obs->fields(kind, fields[0], expanded.body, expanded.length, fields[2]);
    accesslist_t *list = _accesslist_get(expanded.body, expanded.length);
    if (list == nullptr)
        list = _accesslist_obtain(expanded.body, expanded.length, kind == _accesslist_address_kind);
    if (list != nullptr && list->is_ip != (kind == _accesslist_address_kind)) {
        if (obs != nullptr)
            obs->other_kind(list->file, list->is_ip, kind);
        _accesslist_tell_kind(list, kind);
    }
    return list;
}

// Starts the memory reads of the lookup to come in the list this thread
// used last, before the host expands the name and the registry is asked:
// in a list far larger than the caches the key's group of tags (and on a
// likely hit the slot of the first tag that matches) are then on their way
// while that work runs.  Reads only: the list is registered, so never
// written again, and any list would do (while reloading is on, only one
// still current: a replaced one may be freed).
ACCESSLIST_HOT void _accesslist_warm(uint32_t tag, uint64_t seed) {
    const accesslist_t *list = _accesslist_recent_list();
    if (list == nullptr)
        return;
    // A list of IPv6 prefixes alone has no entries: nothing to warm.
    const accesslist_index_t *idx = list->index;
    if (idx == nullptr || idx->count == 0 || idx->seed != seed)
        return;
    size_t at = static_cast<size_t>(_accesslist_home(tag, idx->cap / _accesslist_group)) *
                _accesslist_group;
    uint32_t free;
    uint32_t m = _accesslist_group_match(idx->tags + at, _accesslist_tag_byte(tag), &free);
    if (m != 0)
        __builtin_prefetch(idx->slots + at + static_cast<uint32_t>(__builtin_ctz(m)));
}

} // namespace

int _accesslist_callout(const char *arg, const int *arg_len, char *res, int *res_len, int kind,
                        accesslist_observer *observer) {
    if (!_accesslist_environment_read.load(std::memory_order_acquire))
        pthread_once(&_accesslist_once, _accesslist_read_environment);
    if (arg_len == nullptr || *arg_len < 0 || (arg == nullptr && *arg_len > 0))
        return 0;
    size_t n = static_cast<size_t>(*arg_len);
    char stack[_accesslist_stack_arg + _accesslist_arg_pad];
    std::unique_ptr<char[]> heap;
    char *copy = stack;
    if (n + 1 > _accesslist_stack_arg) {
        heap.reset(new (std::nothrow) char[n + 1 + _accesslist_arg_pad]);
        if (!heap)
            return 0;
        copy = heap.get();
    }
    if (n > 0)
        memcpy(copy, arg, n);
    memset(copy + n, 0, 1 + _accesslist_arg_pad);
    char *fields[3];
    size_t lens[3];
    if (!_accesslist_split(copy, n, fields, lens))
        return 0;
    char *input = fields[0];
    size_t input_len = lens[0];
    if (kind == _accesslist_caseless)
        _accesslist_lower(input, input_len);
    uint64_t seed = _accesslist_seed();
    uint32_t tag = _accesslist_tag(seed, input, input_len);
    // While reloading is on, no list this call finds is freed before the
    // call ends.
    _accesslist_section_t section(_accesslist_reload_ms.load(std::memory_order_relaxed) != 0);
    _accesslist_warm(tag, seed);
    accesslist_observer *obs = _accesslist_observer_or_trace(observer);
    accesslist_t *list = _accesslist_list_of(fields, kind, obs);
    // While observed the chains are walked, so that every comparison shows.
    if (list == nullptr ||
        !_accesslist_find_tagged(list, input, static_cast<int>(input_len), tag, seed, kind, obs))
        return 0;
    return _accesslist_answer(fields[2], lens[2], res, res_len, obs);
}

void _accesslist_read_environment(void) {
    const char *value = getenv("ACCESSLIST_DEBUG");
    if (value != nullptr)
        _accesslist_debug.store(_accesslist_env_int(value), std::memory_order_relaxed);
    _accesslist_reload_ms.store(_accesslist_reload_tailor() * 1000LL, std::memory_order_relaxed);
    _accesslist_environment_read.store(true, std::memory_order_release);
}
