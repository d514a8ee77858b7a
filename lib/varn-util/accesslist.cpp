// Access lists: list files loaded once per process into hashed in-memory
// sets, the membership callouts that match against them, and the dump entry
// points that print them.
//
// A list is a table of 137 buckets whose entries are byte strings.  Entries
// taken from a file as written point into the host's mapping of that file;
// entries generated from subnet items are copies of their own.  A process-wide
// registry, a chain guarded by _list_of_accesslists_mutex, finds a list again
// by the expanded name of its file.  A list is filled completely before it is
// linked in under that mutex, and a registered list is never written again,
// so matching reads it without any lock: the mutex's release/acquire makes the
// entries visible to every thread that finds the list.
//
// Nothing of a registered list is ever freed: lists, entries, generated
// copies and mappings live until the process ends.  The relayed-address list
// is one static record outside the registry, reloaded by each dump_relayed_ip
// under its own mutex; a reload releases the entries it drops.
//
// Trace lines go to standard output with printf, under _accesslist_debug.
// Every outside input is bounded: names longer than the 247 bytes a list's
// `file` field holds are refused, list files are opened without blocking and
// loaded only when regular, and text is printed with explicit lengths, never
// past the end of the mapped text.
#include "accesslist_private.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "varn_host.h"
#include "varnmap.h"

std::atomic<int> _accesslist_debug{0};
accesslist_t _relay_accesslist;

namespace {

const char _separator = '\n';
const char _separator_cr = '\r';
const char _accesslist_relayed_file[] = "relayed_ip.txt";

accesslist_t *_list_of_accesslists = nullptr; // guarded by the mutex below
pthread_mutex_t _list_of_accesslists_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t _accesslist_once = PTHREAD_ONCE_INIT;
// Serialises dump_relayed_ip: it empties and refills one static record.
pthread_mutex_t _relay_accesslist_mutex = PTHREAD_MUTEX_INITIALIZER;

// Largest magnitude _accesslist_atoi keeps; far beyond any int, so that a
// clamped value still reads as out of range.
const long long _accesslist_atoi_clamp = 1LL << 40;

int _accesslist_level() {
    return _accesslist_debug.load(std::memory_order_relaxed);
}

// ASCII only: the host's locale must not change what a byte means.
int _accesslist_fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
bool _accesslist_isdigit(char c) {
    return c >= '0' && c <= '9';
}
bool _accesslist_isalnum(char c) {
    return _accesslist_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool _accesslist_isspace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Equal when `len` bytes match with ASCII case folded.
bool _accesslist_equal_nocase(const char *a, const char *b, int len) {
    for (int i = 0; i < len; i++) {
        if (_accesslist_fold(static_cast<unsigned char>(a[i])) !=
            _accesslist_fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Bytes of list text printable from `p`: up to the first NUL or `end`.
int _accesslist_rest(const char *p, const char *end) {
    size_t room = static_cast<size_t>(end - p);
    if (room > INT_MAX)
        room = INT_MAX;
    return static_cast<int>(strnlen(p, room));
}

// Reads a number from `len` bytes as atoi does (white space, a sign, digits
// up to the first other byte), clamped so that it cannot overflow.  Answers
// the count of digits read; *value is 0 when there are none.
int _accesslist_atoi(const char *p, int len, long long *value) {
    int i = 0;
    while (i < len && _accesslist_isspace(p[i]))
        i++;
    bool negative = false;
    if (i < len && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    long long v = 0;
    int digits = 0;
    for (; i < len && _accesslist_isdigit(p[i]); i++, digits++) {
        if (v < _accesslist_atoi_clamp)
            v = v * 10 + (p[i] - '0');
    }
    *value = negative ? -v : v;
    return digits;
}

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

} // namespace

// ---------------------------------------------------------------- store

int _accesslist_hash(const char *str, int len) {
    uint32_t l = 0;
    for (int i = 0; i < len; i++) {
        // The byte counts as signed (0xE9 is -23); only 'A'..'Z' fold.
        int v = static_cast<signed char>(str[i]);
        if (v >= 'A' && v <= 'Z')
            v += 'a' - 'A';
        l = (l << 5) + static_cast<uint32_t>(v) + (l >> 27);
    }
    return static_cast<int>(l % _accesslist_buckets);
}

accesslist_t *_accesslist_get(const char *name, int name_len) {
    if (name_len < 0 || name_len > _accesslist_name_max || (name == nullptr && name_len > 0))
        return nullptr;
    accesslist_t *found = nullptr;
    pthread_mutex_lock(&_list_of_accesslists_mutex);
    for (accesslist_t *l = _list_of_accesslists; l != nullptr; l = l->next) {
        if (memcmp(l->file, name, static_cast<size_t>(name_len)) == 0 && l->file[name_len] == 0) {
            found = l;
            break;
        }
    }
    pthread_mutex_unlock(&_list_of_accesslists_mutex);
    return found;
}

accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip) {
    // A name that does not fit `file` with its NUL is refused, never cut: a
    // cut name would open, and register as, a different file.
    if (name_len < 0 || name_len > _accesslist_name_max || (name == nullptr && name_len > 0))
        return nullptr;
    accesslist_t *list = new (std::nothrow) accesslist_t();
    if (list == nullptr)
        return nullptr;
    if (name_len > 0)
        memcpy(list->file, name, static_cast<size_t>(name_len));
    int size = 0;
    _accesslist_map(list, list->file, &size, is_ip);

    // Loaded in full before it is linked in: the unlock publishes it.
    pthread_mutex_lock(&_list_of_accesslists_mutex);
    list->next = _list_of_accesslists;
    _list_of_accesslists = list;
    pthread_mutex_unlock(&_list_of_accesslists_mutex);
    return list;
}

namespace {

// Stores one entry; `owned` marks a generated copy that the entry owns.
int _accesslist_store_owned(accesslist_t *accesslist, const char *bad, int len, int owned) {
    // Checked before hashing: the hash reads `len` bytes of `bad`.
    if (accesslist == nullptr || len < 0 || (bad == nullptr && len > 0))
        return 1;
    int n = _accesslist_hash(bad, len);
    // Case variants share the bucket but are distinct entries: compare exactly.
    accesslist_item_t *last = nullptr;
    for (accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next) {
        if (e->len == len && memcmp(e->offset, bad, static_cast<size_t>(len)) == 0)
            return 1;
        last = e;
    }
    accesslist_item_t *item = new (std::nothrow) accesslist_item_t{bad, len, owned, nullptr};
    if (item == nullptr)
        return 1;
    if (_accesslist_level() >= 2)
        printf("accesslist: storing %.*s\n", len, bad);
    if (last != nullptr)
        last->next = item;
    else
        accesslist->hashtable[n].first = item;
    return 0;
}

} // namespace

int _accesslist_store(accesslist_t *accesslist, const char *bad, int len) {
    return _accesslist_store_owned(accesslist, bad, len, 0);
}

int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive) {
    int n = _accesslist_hash(str, len);
    int level = _accesslist_level();
    if (level != 0)
        printf("accesslist: looking for %s (%d char) - partial = %d\n", str, len, partial);
    if (accesslist == nullptr || accesslist->hashtable[n].first == nullptr)
        return 0;
    for (accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next) {
        if (level != 0)
            printf("accesslist: comparing input=%s (%d char) with element %.*s (%d char)\n", str,
                   len, e->len, e->offset, e->len);
        // A shorter entry qualifies under the partial rule only when the
        // input goes on with a '.' right after it.
        bool candidate = len == e->len || (partial != 0 && len > e->len && str[e->len] == '.');
        if (!candidate)
            continue;
        bool equal = casesensitive != 0 ? memcmp(str, e->offset, static_cast<size_t>(e->len)) == 0
                                        : _accesslist_equal_nocase(str, e->offset, e->len);
        if (equal) {
            if (level != 0)
                printf("accesslist: match found!\n");
            return 1;
        }
    }
    return 0;
}

void _accesslist_dump(accesslist_t *accesslist) {
    if (accesslist == nullptr)
        return;
    for (int n = 0; n < _accesslist_buckets; n++) {
        printf("Bucket %d -----\n", n);
        for (accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next)
            printf("  %.*s\n", e->len, e->offset);
    }
}

// ---------------------------------------------------------------- loader

namespace {

// A subnet item cut into its parts; offsets are into the trimmed item.
struct _accesslist_subnet_t {
    const char *item; // the trimmed item, in the list text
    int len;          // its length, bytes
    const char *end;  // end of the list text, for the trace lines
    int dot;          // index of the '.' before the last part, -1 when none
    int slash;        // index of the split '/', -1 when none
};

void _accesslist_skip(const _accesslist_subnet_t &s, const char *why) {
    if (_accesslist_level() >= 2)
        printf("accesslist: skipping subnet %.*s: %s\n", s.len, s.item, why);
}

// Finds the last part and its first '/', printing the limit lines.
void _accesslist_subnet_split(_accesslist_subnet_t *s) {
    int level = _accesslist_level();
    s->dot = -1;
    s->slash = -1;
    for (int i = s->len - 1; i >= 0; i--) {
        if (s->item[i] == '.') {
            s->dot = i;
            break;
        }
        if (s->item[i] != '/')
            continue;
        s->slash = i;
        if (level >= 3)
            printf("accesslist:   right limit: %.*s (%d char)\n",
                   _accesslist_rest(s->item + i + 1, s->end), s->item + i + 1, s->len - i - 1);
    }
    if (s->slash >= 0 && level >= 3) {
        const char *last = s->item + s->dot + 1;
        printf("accesslist:   left limit: %.*s (%d char)\n", _accesslist_rest(last, s->end), last,
               s->slash - (s->dot + 1));
    }
}

// The entries a subnet item stands for: `count` numbers from `first`, each
// written after `prefix_len` bytes of the item and a '.'.  A prefix_len of
// -1 writes the bare number (a mask of 8 keeps the first part alone); 0 is
// an empty network part before the item's '.', which keeps its '.' (.5/31
// gives .5 and .6).
struct _accesslist_block_t {
    int prefix_len;
    long long first;
    long long count;
};

// For a mask below 24 the block is covered by shorter dotted prefixes: the
// mask keeps ceil(n/8) parts, and the last kept part runs over 2^(8*parts-n)
// values from its written value, as the last octet does for masks 24..32.
// Such prefixes match through the address callout's dotted prefixes.  Only
// a four-part address can be read this way.  Answers a reason on refusal.
const char *_accesslist_subnet_short(const _accesslist_subnet_t &s, int mask,
                                     _accesslist_block_t *b) {
    int dots[2];
    int found = 0;
    for (int i = 0; i < s.dot; i++) {
        if (s.item[i] != '.')
            continue;
        if (found == 2)
            return "mask below 24 needs an address of four parts";
        dots[found++] = i;
    }
    if (found != 2)
        return "mask below 24 needs an address of four parts";
    int parts = (mask + 7) / 8;
    int part_start = parts == 1 ? 0 : dots[parts - 2] + 1;
    int part_end = parts == 3 ? s.dot : dots[parts - 1];
    _accesslist_atoi(s.item + part_start, part_end - part_start, &b->first);
    b->prefix_len = parts == 1 ? -1 : part_start - 1;
    b->count = 1LL << (8 * parts - mask);
    return nullptr;
}

// Formats entry `i` of the block into an 80-byte buffer; its length, or -1
// when it does not fit.
int _accesslist_format(const _accesslist_subnet_t &s, const _accesslist_block_t &b, long long i,
                       char *buffer) {
    int n = b.prefix_len >= 0
                ? snprintf(buffer, _accesslist_buffer_size, "%.*s.%lld", b.prefix_len, s.item, i)
                : snprintf(buffer, _accesslist_buffer_size, "%lld", i);
    return n >= 0 && n < _accesslist_buffer_size ? n : -1;
}

// Reads the mask and the block; answers a reason when the item is refused.
const char *_accesslist_subnet_block(const _accesslist_subnet_t &s, _accesslist_block_t *b) {
    if (s.slash < 0)
        return "no mask";
    if (s.dot < 0)
        return "no network part";
    int d_len = s.slash - (s.dot + 1);
    int n_len = s.len - (s.slash + 1);
    if (s.dot >= _accesslist_buffer_size || d_len >= _accesslist_buffer_size ||
        n_len >= _accesslist_buffer_size)
        return "part too long";
    long long mask = 0;
    if (_accesslist_atoi(s.item + s.slash + 1, n_len, &mask) == 0)
        return "no mask";
    if (mask < 0)
        return "negative mask";
    if (mask > 32)
        return "mask above 32";
    if (mask < 8)
        return "mask below 8";
    if (mask < 24)
        return _accesslist_subnet_short(s, static_cast<int>(mask), b);
    _accesslist_atoi(s.item + s.dot + 1, d_len, &b->first);
    b->prefix_len = s.dot;
    b->count = 1LL << (32 - mask);
    return nullptr;
}

// Expands a trimmed subnet item network.d/n into its entries.
void _accesslist_subnet(accesslist_t *list, const char *item, int len, const char *end) {
    _accesslist_subnet_t s{item, len, end, -1, -1};
    _accesslist_subnet_split(&s);
    _accesslist_block_t b{0, 0, 0};
    const char *why = _accesslist_subnet_block(s, &b);
    if (why != nullptr)
        return _accesslist_skip(s, why);
    long long last = b.first + b.count - 1;
    if (b.first < INT_MIN || last > INT_MAX)
        return _accesslist_skip(s, "number out of range");

    // The widest numbers are at the two ends of the block.
    char lower[_accesslist_buffer_size], upper[_accesslist_buffer_size];
    if (_accesslist_format(s, b, b.first, lower) < 0 || _accesslist_format(s, b, last, upper) < 0)
        return _accesslist_skip(s, "entry too long");

    char item_buffer[_accesslist_buffer_size];
    for (long long i = b.first; i <= last; i++) {
        int n = _accesslist_format(s, b, i, item_buffer);
        if (n <= 0)
            continue;
        char *copy = new (std::nothrow) char[static_cast<size_t>(n) + 1];
        if (copy == nullptr)
            continue;
        memcpy(copy, item_buffer, static_cast<size_t>(n) + 1);
        if (_accesslist_store_owned(list, copy, n, 1) != 0)
            delete[] copy;
    }
    if (_accesslist_level() < 2)
        return;
    printf("accesslist: subneted address -----\n");
    printf("accesslist:   IP address : %.*s (%d char)\n", _accesslist_rest(item, end), item, len);
    printf("accesslist:   lower bound: %s\n", lower);
    printf("accesslist:   upper bound: %s\n", upper);
}

// One item of an address list: trimmed of trailing non-digits, then stored
// as written or expanded as a subnet.
void _accesslist_address(accesslist_t *list, const char *item, int len, const char *end) {
    // The subnet flag is read before trimming; a leading '/' does not count.
    bool subnet = len > 1 && memchr(item + 1, '/', static_cast<size_t>(len - 1)) != nullptr;
    while (len > 0 && !_accesslist_isdigit(item[len - 1]))
        len--;
    if (len == 0)
        return;
    if (!subnet) {
        _accesslist_store(list, item, len);
        return;
    }
    _accesslist_subnet(list, item, len, end);
}

} // namespace

void _accesslist_scan(accesslist_t *accesslist, const char *text, int size, int is_ip) {
    if (text == nullptr || size <= 0)
        return;
    const char *end = text + size;
    const char *p = text;
    // A NUL where an item would begin ends the text.
    while (p < end && *p != '\0') {
        const char *item = p;
        while (p < end && *p != _separator && *p != _separator_cr && *p != '\0')
            p++;
        int len = static_cast<int>(p - item);
        if (p < end)
            p++;
        if (len == 0)
            continue;
        if (is_ip != 0)
            _accesslist_address(accesslist, item, len, end);
        else
            _accesslist_store(accesslist, item, len);
    }
}

int _accesslist_map(accesslist_t *accesslist, const char *name, int *size, int is_ip) {
    if (name == nullptr)
        return EINVAL;
    // O_NONBLOCK: a FIFO or a device named as a list must not hold the
    // calling thread; only a regular file is loaded.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    close(fd);
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (st.st_size > INT_MAX)
        return EFBIG;
    *size = static_cast<int>(st.st_size);

    errno = 0;
    map *m = map_open(name, static_cast<unsigned long>(st.st_size), 0, nullptr);
    if (m == nullptr)
        return errno != 0 ? errno : EIO;
    _accesslist_scan(accesslist, m->base, static_cast<int>(st.st_size), is_ip);
    return 0;
}

// ---------------------------------------------------------------- callouts

namespace {

enum _accesslist_kind_t { _accesslist_exact, _accesslist_caseless, _accesslist_address_kind };

// Splits the working copy into input, file name and result, as strtok_r does
// with the chosen one-character separator.  False when fewer than three.
bool _accesslist_split(char *copy, char **fields) {
    if (copy[0] == '\0')
        return false;
    char sep[2] = {'|', '\0'};
    char *rest = copy;
    if (!_accesslist_isalnum(copy[0])) {
        sep[0] = copy[0];
        rest = copy + 1;
    }
    char *save = nullptr;
    for (int i = 0; i < 3; i++) {
        fields[i] = strtok_r(i == 0 ? rest : nullptr, sep, &save);
        if (fields[i] == nullptr)
            return false;
    }
    return true;
}

// Tries the whole input, then, for addresses, each dotted prefix, longest
// first: 10.1.2.3, 10.1.2, 10.1, 10.
bool _accesslist_attempts(accesslist_t *list, const char *input, int kind) {
    int len = static_cast<int>(strlen(input));
    if (kind == _accesslist_exact)
        return _accesslist_match(list, input, len, 0, 1) != 0;
    if (kind == _accesslist_caseless)
        return _accesslist_match(list, input, len, 0, 0) != 0;
    if (_accesslist_match(list, input, len, 1, 1) != 0)
        return true;
    for (int n = len - 1; n != 0; n--) {
        if (input[n] == '.' && _accesslist_match(list, input, n, 1, 1) != 0)
            return true;
    }
    return false;
}

// Hands the result text back, only when it fits the host's buffer.
int _accesslist_answer(const char *result, char *res, int *res_len, int level) {
    size_t len = strlen(result);
    if (len + 1 > VARN_RES_SIZE) {
        if (level != 0)
            printf("accesslist: result of %zu char does not fit the result buffer of %d bytes\n",
                   len, VARN_RES_SIZE);
        return 0;
    }
    if (res == nullptr || res_len == nullptr)
        return 0;
    memcpy(res, result, len + 1);
    *res_len = static_cast<int>(len);
    return -1;
}

int _accesslist_callout(const char *arg, const int *arg_len, char *res, int *res_len, int kind) {
    pthread_once(&_accesslist_once, _accesslist_get_environment);
    if (arg_len == nullptr || *arg_len < 0 || (arg == nullptr && *arg_len > 0))
        return 0;
    size_t n = static_cast<size_t>(*arg_len);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
    if (!copy)
        return 0;
    if (n > 0)
        memcpy(copy.get(), arg, n);
    copy[n] = '\0';
    char *fields[3];
    if (!_accesslist_split(copy.get(), fields))
        return 0;
    char *input = fields[0];
    if (kind == _accesslist_caseless) {
        for (char *p = input; *p != '\0'; p++)
            *p = static_cast<char>(_accesslist_fold(static_cast<unsigned char>(*p)));
    }

    vstring expanded;
    expanded.length = -1;
    if (!os_get_tailors(fields[1], &expanded))
        return 0;
    if (expanded.length < 0 || expanded.length > static_cast<int>(sizeof(expanded.body)))
        return 0;
    int level = _accesslist_level();
    if (level != 0)
        printf(kind == _accesslist_caseless
                   ? "vnmap_is_in_cilist: input: %s - filename: %.*s - result: %s\n"
                   : "accesslist: input: %s - filename: %.*s - result: %s\n",
               input, expanded.length, expanded.body, fields[2]);

    accesslist_t *list = _accesslist_get(expanded.body, expanded.length);
    if (list == nullptr)
        list = _accesslist_new(expanded.body, expanded.length, kind == _accesslist_address_kind);
    if (list == nullptr || !_accesslist_attempts(list, input, kind))
        return 0;
    return _accesslist_answer(fields[2], res, res_len, level);
}

} // namespace

extern "C" {

void _accesslist_get_environment(void) {
    const char *value = getenv("ACCESSLIST_DEBUG");
    if (value != nullptr)
        _accesslist_debug.store(_accesslist_env_int(value), std::memory_order_relaxed);
}

int vnmap_is_in_list(const char *arg, const int *arg_len, char *res, int *res_len) {
    try {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_exact);
    } catch (...) {
        return 0;
    }
}

int vnmap_is_in_cilist(const char *arg, const int *arg_len, char *res, int *res_len) {
    try {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_caseless);
    } catch (...) {
        return 0;
    }
}

int vnmap_is_in_list_of_ip(const char *arg, const int *arg_len, char *res, int *res_len) {
    try {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_address_kind);
    } catch (...) {
        return 0;
    }
}

} // extern "C"

// ---------------------------------------------------------------- dumps

namespace {

// Chooses the relayed list's file name into `file` (248 bytes).  False when
// no name is configured: the list is then kept as it is.  A name too long
// for the field is refused whole and leaves `file` empty, so that the list
// reloads empty, as for a file that cannot be read.
bool _accesslist_relayed_name(char *file) {
    const size_t suffix = sizeof(_accesslist_relayed_file) - 1;
    memset(file, 0, _accesslist_file_size);
    const char *value = getenv("RELAYED_IP");
    size_t len = 0;
    if (value != nullptr) {
        len = strnlen(value, _accesslist_file_size);
        if (len <= _accesslist_name_max)
            memcpy(file, value, len);
    } else {
        value = varn_read_tailor("VARN_TABLE");
        if (value == nullptr) {
            if ((vnlog_level & VARN_LOG_WARNING_BIT) != 0)
                vnlog_warning("VARN_TABLE not configured in varn_tailor");
            return false;
        }
        len = strnlen(value, _accesslist_file_size) + suffix;
        if (len <= _accesslist_name_max) {
            memcpy(file, value, len - suffix);
            memcpy(file + len - suffix, _accesslist_relayed_file, suffix);
        }
    }
    if (len > _accesslist_name_max && _accesslist_level() != 0)
        printf("accesslist: relayed-address list name longer than %d bytes, not loaded\n",
               _accesslist_name_max);
    return true;
}

// Drops the entries of the earlier load.  They are released, unlike those of
// registered lists: nothing else can refer to them (the caller holds
// _relay_accesslist_mutex), and each call would otherwise keep a further copy.
// The mapped text stays, as every mapping does.
void _accesslist_relayed_clear() {
    for (accesslist_bucket_t &b : _relay_accesslist.hashtable) {
        accesslist_item_t *e = b.first;
        b.first = nullptr;
        while (e != nullptr) {
            accesslist_item_t *next = e->next;
            if (e->owned != 0)
                delete[] e->offset;
            delete e;
            e = next;
        }
    }
}

} // namespace

void _relayed_ip_init(void) {
    // VARNMAP_DEBUG wins whenever it is set, also when it reads as 0.
    const char *level = getenv("VARNMAP_DEBUG");
    if (level == nullptr)
        level = getenv("ACCESSLIST_DEBUG");
    if (level != nullptr)
        _accesslist_debug.store(_accesslist_env_int(level), std::memory_order_relaxed);

    char file[_accesslist_file_size];
    if (!_accesslist_relayed_name(file))
        return;
    memcpy(_relay_accesslist.file, file, sizeof(file));
    _accesslist_relayed_clear();
    int size = 0;
    if (_relay_accesslist.file[0] != '\0')
        _accesslist_map(&_relay_accesslist, _relay_accesslist.file, &size, 1);
}

extern "C" {

void dump_relayed_ip(void) {
    try {
        pthread_mutex_lock(&_relay_accesslist_mutex);
        _relayed_ip_init();
        _accesslist_dump(&_relay_accesslist);
        pthread_mutex_unlock(&_relay_accesslist_mutex);
    } catch (...) {
    }
}

void dump_accesslist(const char *filename, int filename_len) {
    try {
        _accesslist_dump(_accesslist_new(filename, filename_len, 0));
    } catch (...) {
    }
}

} // extern "C"
