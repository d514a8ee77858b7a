// The loader: reads a list file through the host's map_open and scans it
// into a list.  A file is opened without blocking and loaded only when
// regular; its copy is kept only when the file held still while it was read
// (its stamps before and after agree), and a file being written is read
// again a few times.  The scan (accesslist_scan.h decides what each line
// is) feeds the entries to the store, expanding subnet items; trace lines go
// to standard output with printf under _accesslist_debug, and the lines
// that show list text stop at the end of their item.
//
// What makes a rule fail in silence is told once: a list file that gives no
// entries (the event log), address items skipped or never matching (the
// warning log).  A load runs on the thread that asked for the list, with no
// lock of the module held (see accesslist_registry.cpp); the host's copy of
// a file that is kept is never freed, as no mapping is.
#include "accesslist_load.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "varn_host.h"

// A load short of memory has been told of: memory runs short for the whole
// process, not for one file, so it is said once.
std::atomic<bool> _accesslist_short_told{false};

namespace {

// Bytes of an item's text that a trace line shows from `p`: up to the end
// of the item, and 80 at most (a part that long is refused anyway), so that
// the trace of a list grows with the list, not with the square of a line.
int _accesslist_shown(const char *p, const char *item_end) {
    size_t room = static_cast<size_t>(item_end - p);
    if (room > _accesslist_buffer_size)
        room = _accesslist_buffer_size;
    return static_cast<int>(strnlen(p, room));
}

// Entries on their way into a list, in file order.  A large table is far
// bigger than the caches, so each store would wait for its group's lines;
// queueing a few entries with their home groups prefetched lets those waits
// overlap.  Stores happen in the order of pushing, so the chains, the
// duplicate rule and the storing trace are as without the queue.
class _accesslist_feed_t {
  public:
    explicit _accesslist_feed_t(accesslist_t *list) : list_(list) {}
    ~_accesslist_feed_t() { flush(); }
    _accesslist_feed_t(const _accesslist_feed_t &) = delete;
    _accesslist_feed_t &operator=(const _accesslist_feed_t &) = delete;

    // `copy`: the bytes (fewer than 80) are kept in the queue, then in the
    // list's arena.
    void push(const char *text, int len, bool copy) {
        if (n_ == _depth)
            pop();
        pending_t &p = queue_[(head_ + n_) % _depth];
        p.len = len;
        p.copy = copy;
        p.tags = _accesslist_tags(_accesslist_seed_of(list_), text, len);
        p.text = text;
        if (copy) {
            memcpy(p.own, text, static_cast<size_t>(len));
            p.text = p.own;
        }
        n_++;
        const accesslist_index_t *idx = list_->index;
        // The exact key's group is read only for a case variant, but a
        // variant's wait would otherwise not overlap with the others.
        if (idx != nullptr && idx->cap != 0) {
            _accesslist_prefetch_home(idx, p.tags.caseless, true);
            _accesslist_prefetch_home(idx, p.tags.exact, false);
        }
    }
    void flush() {
        while (n_ > 0)
            pop();
    }

  private:
    static const unsigned _depth = 16;
    struct pending_t {
        const char *text;
        int len;
        _accesslist_tags_t tags;
        bool copy;
        char own[_accesslist_buffer_size];
    };
    void pop() {
        pending_t &p = queue_[head_];
        _accesslist_store_tagged(list_, p.text, p.len, p.tags, p.copy);
        head_ = (head_ + 1) % _depth;
        n_--;
    }
    accesslist_t *list_;
    pending_t queue_[_depth];
    unsigned head_ = 0, n_ = 0;
};

// Why a load stopped, with the errno of its step.
struct _accesslist_failure_t {
    int error;        // 0 when the text was scanned
    const char *step; // "cannot be opened", "is not a regular file", ...
};

void _accesslist_skip(const accesslist_line_t &l) {
    if (_accesslist_level() >= 2)
        printf("accesslist: skipping %s %.*s: %s\n", l.ipv6 ? "IPv6 item" : "subnet", l.entry_len,
               l.text, l.reason);
}

// Stores the prefix of an IPv6 item; false when no memory.
bool _accesslist_ipv6(accesslist_t *list, const accesslist_line_t &l) {
    if (!_accesslist_net_add(&list->net, l.net, l.net_bits))
        return false;
    if (_accesslist_level() >= 2) {
        char p[_accesslist_buffer_size];
        _accesslist_ipv6_text(l.net, l.net_bits, p);
        printf("accesslist: IPv6 item %.*s: prefix %s\n", _accesslist_shown(l.text, l.text + l.len),
               l.text, p);
    }
    return true;
}

// The limit lines of a subnet item: one per '/' of its last part, met from
// the end, then the last part's left limit.
void _accesslist_limits(const accesslist_line_t &l) {
    const char *end = l.text + l.len;
    if (_accesslist_level() < 3)
        return;
    for (int i = l.entry_len - 1; i > l.dot; i--) {
        if (l.text[i] != '/')
            continue;
        const char *right = l.text + i + 1;
        printf("accesslist:   right limit: %.*s (%d char)\n", _accesslist_shown(right, end), right,
               l.entry_len - i - 1);
    }
    if (l.slash < 0)
        return;
    const char *last = l.text + l.dot + 1;
    printf("accesslist:   left limit: %.*s (%d char)\n", _accesslist_shown(last, end), last,
           l.slash - (l.dot + 1));
}

// Writes number `i` (not negative) after the `at` bytes already in `buffer`;
// the entry's length.  The caller has checked that the block's widest
// entries fit.
int _accesslist_number(char *buffer, int at, long long i) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + i % 10);
        i /= 10;
    } while (i > 0);
    while (n > 0)
        buffer[at++] = digits[--n];
    buffer[at] = '\0';
    return at;
}

// Stores the entries of a subnet line, then prints its summary.
void _accesslist_subnet(_accesslist_feed_t *feed, accesslist_t *list, const accesslist_line_t &l) {
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx != nullptr)
        _accesslist_reserve(idx,
                            static_cast<uint64_t>(idx->count) + static_cast<uint64_t>(l.count));
    // The network part and its '.' are written once; each number after them.
    char buffer[_accesslist_buffer_size];
    int at = 0;
    if (l.prefix_len >= 0) {
        memcpy(buffer, l.text, static_cast<size_t>(l.prefix_len));
        buffer[l.prefix_len] = '.';
        at = l.prefix_len + 1;
    }
    long long last = l.first + l.count - 1;
    for (long long i = l.first; i <= last; i++) {
        int n = i >= 0 ? _accesslist_number(buffer, at, i) : _accesslist_subnet_entry(l, i, buffer);
        if (n > 0)
            feed->push(buffer, n, true);
    }
    if (_accesslist_level() < 2)
        return;
    feed->flush();
    printf("accesslist: subneted address -----\n");
    printf("accesslist:   IP address : %.*s (%d char)\n", _accesslist_shown(l.text, l.text + l.len),
           l.text, l.entry_len);
    _accesslist_subnet_entry(l, l.first, buffer);
    printf("accesslist:   lower bound: %s\n", buffer);
    _accesslist_subnet_entry(l, last, buffer);
    printf("accesslist:   upper bound: %s\n", buffer);
}

// What a scan met that an administrator should hear of: address items that
// were skipped or can never match.
struct _accesslist_scan_report_t {
    long long items;                              // items that could make entries
    long long questionable;                       // such items
    int first_line;                               // the first one's line
    char first_text[_accesslist_buffer_size + 1]; // its text, cut to 80 bytes
    char first_reason[_accesslist_said_size];     // why
};

// Entries stored lines at a time: an index sized once for them.
void _accesslist_presize(accesslist_t *list, const char *text, int size) {
    uint64_t lines = 1;
    for (const char *p = text, *end = text + size;
         (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
         p++)
        lines++;
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx != nullptr)
        _accesslist_reserve(idx, idx->count + lines);
}

void _accesslist_scan_reporting(accesslist_t *list, const char *text, int size, int is_ip,
                                _accesslist_scan_report_t *report) {
    if (text == nullptr || size <= 0)
        return;
    _accesslist_presize(list, text, size);
    accesslist_cursor_t c = _accesslist_cursor(text, static_cast<size_t>(size));
    accesslist_line_t l;
    _accesslist_feed_t feed(list);
    // Trace lines come after the stores queued before them.
    bool traced = _accesslist_level() >= 2;
    while (_accesslist_next_line(&c, is_ip, &l)) {
        if (l.kind == _accesslist_line_entry) {
            feed.push(l.text, l.entry_len, false);
        } else if (l.kind == _accesslist_line_subnet) {
            if (traced)
                feed.flush();
            _accesslist_limits(l);
            _accesslist_subnet(&feed, list, l);
        } else if (l.kind == _accesslist_line_ipv6) {
            if (traced)
                feed.flush();
            if (!_accesslist_ipv6(list, l))
                list->short_of_memory = 1;
        } else if (l.kind == _accesslist_line_skipped && l.entry_len > 0) {
            // A refused subnet or IPv6 item; a line without digits says nothing.
            if (traced)
                feed.flush();
            if (!l.ipv6)
                _accesslist_limits(l);
            _accesslist_skip(l);
        }
        // A line without a digit (a heading, a comment) is left out of the
        // report: it cannot have been meant as an address.
        if (report != nullptr && (l.kind != _accesslist_line_skipped || l.entry_len > 0))
            report->items++;
        if (report == nullptr || l.reason == nullptr || l.entry_len == 0)
            continue;
        if (report->questionable++ == 0) {
            report->first_line = l.number;
            int n = l.len < _accesslist_buffer_size ? l.len : _accesslist_buffer_size;
            memcpy(report->first_text, l.text, static_cast<size_t>(n));
            report->first_text[n] = '\0';
            snprintf(report->first_reason, sizeof(report->first_reason), "%s", l.reason);
        }
    }
    if (!_accesslist_net_build(list->net))
        list->short_of_memory = 1;
}

// A list file that looks cut reads settled once still for this long.
const long _accesslist_cut_still_ms = 100;

// What a rewrite in place or a replacement of a list file changes.
struct _accesslist_stamp_t {
    dev_t dev;
    ino_t ino;
    off_t size;            // bytes
    struct timespec mtime; // last modification, with nanoseconds
    bool cut;              // empty, or its last byte ends no line: perhaps half written
};

_accesslist_stamp_t _accesslist_stamp_of(const struct stat &st) {
    return _accesslist_stamp_t{st.st_dev, st.st_ino, st.st_size, st.st_mtim, false};
}

bool _accesslist_same(const _accesslist_stamp_t &a, const _accesslist_stamp_t &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

bool _accesslist_before(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// How one read of a list file ended.
enum _accesslist_read_t {
    _accesslist_read_settled,  // whole, and untouched since before the read began
    _accesslist_read_recent,   // whole as far as the stamps tell, but written lately
    _accesslist_read_changing, // written during the read, or being written: not read
    _accesslist_read_failed,   // cannot be had; `why` says why
};

// Opens and measures `name` without blocking: its stamp and whether it looks
// cut, or false with the failure.  Only a regular file of an int's size is
// read.
bool _accesslist_measure(const char *name, _accesslist_stamp_t *stamp, _accesslist_failure_t *why) {
    // O_NONBLOCK: a FIFO or a device named as a list must not hold the
    // calling thread.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = {errno, "cannot be opened"};
        return false;
    }
    struct stat st;
    int rc = fstat(fd, &st);
    int error = errno;
    bool regular = rc == 0 && S_ISREG(st.st_mode);
    char end = '\0';
    bool cut = !regular || st.st_size == 0 || pread(fd, &end, 1, st.st_size - 1) != 1 ||
               (end != '\n' && end != '\r' && end != '\0');
    close(fd);
    if (rc != 0) {
        *why = {error, "cannot be read"};
        return false;
    }
    if (!regular) {
        *why = {EINVAL, "is not a regular file"};
        return false;
    }
    if (st.st_size > INT_MAX) {
        *why = {EFBIG, "cannot be read"};
        return false;
    }
    *stamp = _accesslist_stamp_of(st);
    stamp->cut = cut;
    return true;
}

// Whether a file of stamp `stamp` was written lately: at or after the coarse
// clock's reading `began`, or for a file that looks cut (a writer truncated
// it and has not written all yet) less than 0.1 s before it, since a writer
// descheduled between its truncation and its writes leaves a still but
// partial file.
bool _accesslist_written_lately(const _accesslist_stamp_t &stamp, struct timespec began) {
    if (stamp.cut) {
        began.tv_nsec -= _accesslist_cut_still_ms * 1000000L;
        if (began.tv_nsec < 0) {
            began.tv_nsec += 1000000000L;
            began.tv_sec--;
        }
    }
    return !_accesslist_before(stamp.mtime, began);
}

// A file's text as one read gave it: the host's map, or the library's own
// copy.
struct _accesslist_text_t {
    const char *base; // null when it could not be had (errno says why)
    unsigned long device, inode;
};

// Exactly `length` bytes of the regular file `name` into a buffer of the
// library's own, with a NUL after them, as the host's map_open reads them:
// a file of another size, or one that grew meanwhile, is EIO.
// Texts of this many bytes or more are mapped on their own, so that a
// replaced copy's text goes back to the system when it is freed, whichever
// thread's arena the allocator would have taken it from.
const size_t _accesslist_text_mapped = 65536;

char *_accesslist_text_alloc(size_t bytes) {
    if (bytes < _accesslist_text_mapped)
        return new (std::nothrow) char[bytes];
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

void _accesslist_text_free(char *text, size_t bytes) {
    if (text == nullptr)
        return;
    if (bytes < _accesslist_text_mapped)
        delete[] text;
    else
        munmap(text, bytes);
}

bool _accesslist_read_all(int fd, char *base, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, base + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    char probe;
    ssize_t n;
    while ((n = read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

char *_accesslist_read_own(const char *name, size_t length) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int error = 0;
    char *base = nullptr;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) != length)
        error = EIO;
    else if ((base = _accesslist_text_alloc(length + 1)) == nullptr)
        error = ENOMEM;
    else if (!_accesslist_read_all(fd, base, length))
        error = EIO;
    close(fd);
    if (error != 0) {
        _accesslist_text_free(base, length + 1);
        errno = error;
        return nullptr;
    }
    base[length] = '\0';
    return base;
}

// One read's text: the library's own when the list keeps its text to free
// it (a list that a reload may replace), else the host's map, which lives
// as long as the process.
_accesslist_text_t _accesslist_read_text(accesslist_t *list, const char *name, size_t length) {
    if (list->keeps_text == 0) {
        map *m = map_open(name, static_cast<unsigned long>(length), 0, nullptr);
        if (m == nullptr)
            return _accesslist_text_t{nullptr, 0, 0};
        return _accesslist_text_t{m->base, m->device, m->inode};
    }
    _accesslist_drop_text(list);
    list->own_text = _accesslist_read_own(name, length);
    list->own_text_bytes = list->own_text != nullptr ? length + 1 : 0;
    return _accesslist_text_t{list->own_text, 0, 0};
}

} // namespace

void _accesslist_drop_text(accesslist_t *list) {
    _accesslist_text_free(list->own_text, list->own_text_bytes);
    list->own_text = nullptr;
    list->own_text_bytes = 0;
}

namespace {

// One read of `name` through the host's map_open, checked against the
// file's stamp before and after.  The kernel stamps a write with its coarse
// clock, so a file whose modification time is older than that clock's
// reading before the read, and whose stamp is the same after it, was not
// written meanwhile.  A file written lately is read only when `last`, and
// then only when it does not look cut (the copy may still be short, by a
// write that kept the stamp); otherwise its read is left to a later attempt.
_accesslist_read_t _accesslist_read_once(accesslist_t *list, const char *name, bool last,
                                         const char **text, int *size, _accesslist_failure_t *why) {
    struct timespec began;
    clock_gettime(CLOCK_REALTIME_COARSE, &began);
    _accesslist_stamp_t before, after;
    if (!_accesslist_measure(name, &before, why))
        return _accesslist_read_failed;
    // A copy that looks cut is never kept unsettled: it is most likely the
    // state between a writer's truncation and its writes.
    bool recent = _accesslist_written_lately(before, began);
    if (recent && (!last || before.cut))
        return _accesslist_read_changing;
    *size = static_cast<int>(before.size);
    errno = 0;
    _accesslist_text_t m = _accesslist_read_text(list, name, static_cast<size_t>(before.size));
    int error = errno != 0 ? errno : EIO;
    struct stat st;
    bool moved =
        stat(name, &st) != 0 || !_accesslist_same(before, after = _accesslist_stamp_of(st));
    // A host that records the file it read must have read this one.
    if (m.base != nullptr && m.inode != 0 &&
        (m.inode != static_cast<unsigned long>(before.ino) ||
         m.device != static_cast<unsigned long>(before.dev)))
        moved = true;
    if (moved)
        _accesslist_drop_text(list);
    if (m.base == nullptr && error != EIO) {
        *why = {error, "cannot be read"};
        return _accesslist_read_failed;
    }
    // A short read or an input error is tried again like a change; at the
    // last attempt, on a file that held still, it is the file's fault.
    if (moved || (m.base == nullptr && (recent || !last)))
        return _accesslist_read_changing;
    if (m.base == nullptr) {
        *why = {EIO, "cannot be read"};
        return _accesslist_read_failed;
    }
    *text = m.base;
    list->stamp = accesslist_file_stamp_t{
        static_cast<uint64_t>(before.dev), static_cast<uint64_t>(before.ino),
        static_cast<int64_t>(before.size), static_cast<int64_t>(before.mtime.tv_sec),
        static_cast<int64_t>(before.mtime.tv_nsec)};
    return recent ? _accesslist_read_recent : _accesslist_read_settled;
}

// A list that could not be read settled (empty, or the last copy read whole
// while the file was being written) is read again at its first use after
// this many seconds.
const int _accesslist_reload_after_s = 10;
// Reads again of one name, at most: a file that never reads settled (a
// stamp ahead of the clock, a writer that never stops) would otherwise leave
// a copy every interval for the life of the process, since no list is freed.
const int _accesslist_rereads_max = 6;

// Reads of a file being written: this many, the pauses before the later
// ones growing so that a rewrite of some seconds' feed can end meanwhile
// (about 0.2 s in all).  The first pause outlasts two ticks of the coarse
// clock, so that a file written just before its first use reads settled at
// the second attempt.
const int _accesslist_read_attempts = 5;
const long _accesslist_read_pause_ms[_accesslist_read_attempts - 1] = {0, 20, 50, 100};

void _accesslist_read_pause(int attempt) {
    struct timespec tick;
    long ms = _accesslist_read_pause_ms[attempt - 1];
    struct timespec pause = {0, ms * 1000000L};
    if (ms == 0) {
        if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec != 0 ||
            tick.tv_nsec > 20000000L)
            tick = {0, 4000000L};
        pause.tv_nsec = 2 * tick.tv_nsec + 1000000L;
    }
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The list text of `name`, read whole: the first read whose stamps show an
// untouched file, else, when every attempt met the file being written, the
// last read that came out whole (*settled false), else null with the
// failure (*why.error EAGAIN when the file changed during every read).
const char *_accesslist_open(accesslist_t *list, const char *name, int *size, bool *settled,
                             _accesslist_failure_t *why) {
    *settled = true;
    for (int attempt = 0; attempt < _accesslist_read_attempts; attempt++) {
        if (attempt > 0)
            _accesslist_read_pause(attempt);
        const char *text = nullptr;
        bool last = attempt + 1 == _accesslist_read_attempts;
        _accesslist_read_t got = _accesslist_read_once(list, name, last, &text, size, why);
        if (got == _accesslist_read_failed)
            return nullptr;
        if (got == _accesslist_read_settled || got == _accesslist_read_recent) {
            *settled = got == _accesslist_read_settled;
            *why = {0, nullptr};
            return text;
        }
    }
    *why = {EAGAIN, "changed during every read"};
    return nullptr;
}

// Tells the administrator, once, that a list file gives no entries: a rule
// naming it then never matches, which would otherwise pass unnoticed.
void _accesslist_tell_failure(const char *name, const _accesslist_failure_t &why) {
    char buffer[128];
    const char *text = strerror_r(why.error, buffer, sizeof(buffer));
    // Memory runs short for the whole process, not for a file: such a list is
    // loaded again at its next use (see _accesslist_make), and said so once.
    if (why.error == ENOMEM) {
        if (!_accesslist_short_told.exchange(true))
            qelog(nullptr, 4, "accesslist: list file %s %s: %s; loaded again at its next use", name,
                  why.step, text);
        return;
    }
    if (why.step[0] == 'i') // "is not a regular file": the error says nothing more
        qelog(nullptr, 4, "accesslist: list file %s %s; the list stays empty", name, why.step);
    else
        qelog(nullptr, 4, "accesslist: list file %s %s: %s; the list stays empty", name, why.step,
              text);
}

// Tells the administrator, once, that a list file was written to during
// every read: the copy kept (`kept`, of `size` bytes) may be short, or the
// list answers no match, until the file is read again.
void _accesslist_tell_unsettled(const char *name, bool kept, int size) {
    if (kept)
        qelog(nullptr, 4,
              "accesslist: list file %s was being written during each of %d reads; kept the last "
              "copy read whole (%d bytes) until its next use after %d s",
              name, _accesslist_read_attempts, size, _accesslist_reload_after_s);
    else
        qelog(nullptr, 4,
              "accesslist: list file %s changed during each of %d reads; the list stays empty "
              "until its next use after %d s",
              name, _accesslist_read_attempts, _accesslist_reload_after_s);
}

// Tells the administrator, once per file, of address items that were
// skipped or can never match.
void _accesslist_tell_items(const char *name, const _accesslist_scan_report_t &report) {
    if (report.questionable == 0 || (vnlog_level & VARN_LOG_WARNING_BIT) == 0)
        return;
    vnlog_warning("accesslist: list file %s: %lld address items skipped or never matching; the "
                  "first, line %d: %s (%s)",
                  name, report.questionable, report.first_line, report.first_text,
                  report.first_reason);
}

} // namespace

namespace {

// A text not read settled is read again after a while (reload_ms), and
// the administrator told of it at the first load of the name.  A load for
// a reload refuses such a text instead (the registry keeps the copy in use).
void _accesslist_unsettled(accesslist_t *list, const char *name, const char *text, int size,
                           bool tell) {
    if (list->for_reload != 0)
        return;
    if (list->rereads < _accesslist_rereads_max)
        list->reload_ms = _accesslist_now_ms() + _accesslist_reload_after_s * 1000LL;
    else
        qelog(nullptr, 4,
              "accesslist: list file %s not read settled after %d more reads; kept as it is "
              "for the life of the process (replace it by rename)",
              name, list->rereads);
    if (tell)
        _accesslist_tell_unsettled(name, text != nullptr, size);
}

} // namespace

// The load of one list, with the event line of a large load.  `tell`: the
// first load of this file in the process, whose faults are logged.  What
// the load found goes to list->info.
int _accesslist_load(accesslist_t *list, const char *name, int *size, int is_ip, bool tell) {
    if (name == nullptr)
        return EINVAL;
    long long began = _accesslist_now_ms();
    _accesslist_failure_t why{0, nullptr};
    bool settled = true;
    const char *text = _accesslist_open(list, name, size, &settled, &why);
    list->info = accesslist_load_info_t{why.error, why.step, settled ? 1 : 0, *size, 0, 0, 0};
    if (text != nullptr ? !settled : why.error == EAGAIN)
        _accesslist_unsettled(list, name, text, *size, tell);
    // A copy that may be short counts as read from no file: the next check
    // of a list that a reload may replace reads the file again.
    if (!settled && list->keeps_text != 0)
        list->stamp = accesslist_file_stamp_t{};
    if (text == nullptr) {
        if (tell && why.error != EAGAIN)
            _accesslist_tell_failure(name, why);
        return why.error;
    }
    int bytes = *size;
    uint32_t before = _accesslist_count(list);
    _accesslist_scan_report_t report{};
    _accesslist_scan_reporting(list, text, bytes, is_ip, &report);
    uint32_t stored = _accesslist_count(list) - before;
    list->info.items = report.items;
    list->info.questionable = report.questionable;
    list->info.ms = _accesslist_now_ms() - began;
    // A reload says so in its own line, with the counts before and after.
    if (stored >= _accesslist_report_at && list->for_reload == 0)
        qelog(nullptr, 6, "accesslist: loaded list %s: %u entries from %d bytes in %lld ms", name,
              stored, bytes, list->info.ms);
    if (tell)
        _accesslist_tell_items(name, report);
    return 0;
}

void _accesslist_scan(accesslist_t *accesslist, const char *text, int size, int is_ip) {
    _accesslist_scan_reporting(accesslist, text, size, is_ip, nullptr);
}

int _accesslist_map(accesslist_t *accesslist, const char *name, int *size, int is_ip) {
    return _accesslist_load(accesslist, name, size, is_ip, false);
}
