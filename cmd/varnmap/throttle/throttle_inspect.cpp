// See throttle_inspect.h.  The slots are copied (show) or cleared (clear)
// in the mapping while the semaphore is held, and nothing else is done
// under it: no output, no allocation.
#include "throttle/throttle_inspect.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <semaphore.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "throttle_holder.h"
#include "throttle_map.h"

namespace varnmap {

namespace {

std::string errno_text(int err) {
    return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// The map file, open and mapped; unmapped and closed when it goes.
class MappedTable {
  public:
    ~MappedTable() {
        if (slots_ != nullptr)
            munmap(slots_, _throttle_table_bytes);
        if (fd_ >= 0)
            close(fd_);
    }

    bool open(const std::string &tmp, int context, bool writable, std::string *error) {
        std::string name = throttle_map_name(tmp, context);
        if (name.empty()) {
            *error = "throttle map file name for VARN_TMP " + tmp + " exceeds 255 characters";
            return false;
        }
        // O_NONBLOCK: a FIFO at the name must not hang the command.
        int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        fd_ = ::open(name.c_str(), flags);
        if (fd_ < 0)
            return refuse_unopened(name, context, errno, error);
        // The library's own checks (throttle_map.h): a file it would not
        // use is neither read nor written.  The library extends a short
        // file; the command never writes a file's size, so it refuses one.
        throttle_map_check_t check = _throttle_map_check(fd_);
        if (check.fault != _throttle_map_usable)
            return refuse(name, check, error);
        int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        void *p = mmap(nullptr, _throttle_table_bytes, prot, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            *error = "cannot map " + name + ": " + errno_text(errno);
            return false;
        }
        slots_ = static_cast<throttle_t *>(p);
        return true;
    }

    throttle_t *slots() const { return slots_; }

  private:
    static bool refuse(const std::string &name, const throttle_map_check_t &check,
                       std::string *error) {
        char text[_throttle_map_text_size];
        _throttle_map_text(&check, name.c_str(), true, text, sizeof(text));
        *error = text;
        return false;
    }

    // A directory cannot be opened for writing (EISDIR): opened to read, it
    // gets the check that `show` gives it, so both verbs refuse it alike.
    static bool refuse_directory(const std::string &name, std::string *error) {
        int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        throttle_map_check_t check{};
        if (fd >= 0) {
            check = _throttle_map_check(fd);
            close(fd);
        }
        if (check.fault == _throttle_map_usable) {
            *error = "cannot open " + name + ": " + errno_text(EISDIR);
            return false;
        }
        return refuse(name, check, error);
    }

    static bool refuse_unopened(const std::string &name, int context, int err, std::string *error) {
        if (err == ENOENT) {
            *error = "no throttle map file " + name + " (context " + std::to_string(context) +
                     " has no shared table)";
            return false;
        }
        if (err == ELOOP)
            return refuse(name, _throttle_map_check_link(), error);
        if (err == EISDIR)
            return refuse_directory(name, error);
        *error = "cannot open " + name + ": " + errno_text(err);
        return false;
    }

    int fd_ = -1;
    throttle_t *slots_ = nullptr;
};

// The table semaphore, held the way the library holds it.
class TableLock {
  public:
    ~TableLock() {
        if (held_)
            release();
        if (record_ != nullptr)
            munmap(record_, sizeof(*record_));
        if (record_fd_ >= 0)
            close(record_fd_);
        if (semaphore_ != nullptr)
            sem_close(semaphore_);
    }

    bool open(int context, std::string *error) {
        _throttle_sem_name(context, name_);
        // Without O_CREAT: the command never makes a semaphore.
        sem_t *s = sem_open(name_, 0);
        if (s == SEM_FAILED) {
            int err = errno;
            if (err == ENOENT)
                *error = std::string("no table semaphore ") + name_ + " (context " +
                         std::to_string(context) + " has no shared table)";
            else
                *error = std::string("cannot open semaphore ") + name_ + ": " + errno_text(err);
            return false;
        }
        semaphore_ = s;
        // The library makes the holder record with the semaphore.  Without
        // one (no library process has used the context yet) the command
        // holds unrecorded; it holds for microseconds, never near a bound.
        // It is never created here: an object made by another user (say
        // root) would lock the library out of the context.
        record_ = _throttle_holder_map(context, false, false, &record_fd_);
        return true;
    }

    bool take(std::string *error) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += _throttle_lock_default_bound;
        for (;;) {
            int rc;
            while ((rc = sem_clockwait(semaphore_, CLOCK_MONOTONIC, &deadline)) != 0 &&
                   errno == EINTR)
                continue;
            if (rc != 0) {
                int err = errno;
                if (err == ETIMEDOUT)
                    *error = "timed out after " + std::to_string(_throttle_lock_default_bound) +
                             " seconds waiting for semaphore " + name_ +
                             " (left taken? see \"Semaphore left taken\" in docs/throttle_lock.md)";
                else
                    *error =
                        std::string("cannot wait for semaphore ") + name_ + ": " + errno_text(err);
                return false;
            }
            // A turn that cannot be claimed is dropped unposted, as the
            // library drops it (throttle_holder.h), and the wait goes on.
            if (record_ == nullptr ||
                _throttle_holder_enter(record_, static_cast<int32_t>(getpid())) ==
                    _throttle_claimed)
                break;
        }
        held_ = true;
        return true;
    }

    void release() {
        int32_t self = static_cast<int32_t>(getpid());
        if (record_ == nullptr)
            sem_post(semaphore_);
        else if (_throttle_holder_release(record_, self))
            _throttle_holder_post(record_, self, semaphore_);
        held_ = false;
    }

  private:
    char name_[_throttle_sem_name_size] = {};
    sem_t *semaphore_ = nullptr;
    throttle_holder_record_t *record_ = nullptr;
    int record_fd_ = -1;
    bool held_ = false;
};

// The stored address text within its field, made printable.
std::string printable_ip(const throttle_t &slot) {
    return throttle_printable(std::string(slot.ip, strnlen(slot.ip, sizeof(slot.ip))));
}

} // namespace

std::string throttle_map_name(const std::string &tmp, int context) {
    char name[_throttle_name_max + 1];
    int len = _throttle_map_name(tmp.c_str(), context, name);
    return len < 0 || len > _throttle_name_max ? std::string() : std::string(name);
}

bool throttle_read_table(const std::string &tmp, int context, std::vector<throttle_t> *slots,
                         std::string *error) {
    MappedTable table;
    TableLock lock;
    if (!table.open(tmp, context, false, error) || !lock.open(context, error))
        return false;
    slots->assign(_throttle_hash_size, throttle_t{});
    if (!lock.take(error))
        return false;
    memcpy(slots->data(), table.slots(), _throttle_table_bytes);
    lock.release();
    return true;
}

int throttle_clear_slots(const std::string &tmp, int context,
                         const std::function<bool(const throttle_t &)> &which,
                         std::vector<int> *freed, std::string *error) {
    MappedTable table;
    TableLock lock;
    if (!table.open(tmp, context, true, error) || !lock.open(context, error))
        return -1;
    int indexes[_throttle_hash_size];
    int count = 0;
    if (!lock.take(error))
        return -1;
    throttle_t *slots = table.slots();
    for (int i = 0; i < _throttle_hash_size; i++) {
        if (which(slots[i])) {
            memset(&slots[i], 0, sizeof(slots[i]));
            indexes[count++] = i;
        }
    }
    lock.release();
    freed->assign(indexes, indexes + count);
    return count;
}

int throttle_clear_address(const std::string &tmp, int context, const std::string &address,
                           std::vector<int> *freed, std::string *error) {
    // An empty text is every free slot's: it names no client.
    if (address.empty()) {
        *error = "an empty ADDRESS names no client (--all frees every slot)";
        return -1;
    }
    std::string key = throttle_slot_key(address);
    return throttle_clear_slots(
        tmp, context,
        [&key](const throttle_t &slot) {
            return memcmp(slot.ip, key.c_str(), key.size() + 1) == 0;
        },
        freed, error);
}

bool throttle_slot_idle(const throttle_t &slot, int64_t now, int period, int64_t idle) {
    if (slot.ip[0] == '\0')
        return false;
    int p = _throttle_period(period);
    int64_t ended = (throttle_full_sample(slot.sample, now, p) + 1) * (int64_t{1} << p);
    return now - ended >= idle;
}

bool throttle_list_contexts(const std::string &tmp, std::vector<std::pair<int, std::string>> *found,
                            std::string *error) {
    // VARN_TMP is a prefix: a directory and the start of each file's name.
    size_t slash = tmp.rfind('/');
    std::string dir = slash == std::string::npos ? "." : tmp.substr(0, slash + 1);
    std::string start = (slash == std::string::npos ? tmp : tmp.substr(slash + 1)) + ".throttle.";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = "cannot read directory " + dir + ": " + errno_text(errno);
        return false;
    }
    found->clear();
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name.size() <= start.size() + 4 || name.compare(0, start.size(), start) != 0 ||
            name.compare(name.size() - 4, 4, ".map") != 0)
            continue;
        std::string number = name.substr(start.size(), name.size() - start.size() - 4);
        char *end = nullptr;
        errno = 0;
        long context = strtol(number.c_str(), &end, 10);
        // Only the name the library would make for that context.
        if (errno != 0 || *end != '\0' || context < INT_MIN || context > INT_MAX ||
            std::to_string(context) != number)
            continue;
        found->emplace_back(static_cast<int>(context),
                            throttle_map_name(tmp, static_cast<int>(context)));
    }
    closedir(d);
    std::sort(found->begin(), found->end());
    return true;
}

// The library's own rule, from its header: every map file persists it.
std::string throttle_slot_key(const std::string &address) {
    char key[16];
    _throttle_key(address.data(), address.size(), key);
    return key;
}

int64_t throttle_full_sample(int32_t stored, int64_t now, int period) {
    int64_t current = now >> _throttle_period(period);
    // The library compares samples by their low 32 bits as serial numbers.
    int32_t low = static_cast<int32_t>(static_cast<uint64_t>(current));
    return current + _throttle_sample_diff(stored, low);
}

std::string throttle_show_text(const std::vector<throttle_t> &slots, int context, int period,
                               int64_t now, bool all) {
    ShowOptions o;
    o.period = period;
    o.now = now;
    o.all = all;
    int shown = 0;
    return throttle_show(slots, context, o, &shown);
}

namespace {

bool shown_slot(const throttle_t &slot, const ShowOptions &o, const std::string &key) {
    if (slot.ip[0] == '\0')
        return false;
    if (!o.address.empty() && memcmp(slot.ip, key.c_str(), key.size() + 1) != 0)
        return false;
    if (o.held || o.blocked)
        return (o.held && slot.wait_time > 0) || (o.blocked && slot.block > 0);
    return true;
}

std::string show_line(const throttle_t &slot, size_t index, const ShowOptions &o, int p,
                      bool first) {
    int64_t began = throttle_full_sample(slot.sample, o.now, p) * (int64_t{1} << p);
    std::string ip = printable_ip(slot),
                when = throttle_utc_text(began, o.format != ShowOptions::text);
    char line[256];
    if (o.format == ShowOptions::json)
        snprintf(line, sizeof(line),
                 "%s\n    {\"slot\": %zu, \"address\": %s, \"hold\": %d, \"block\": %d, "
                 "\"hits\": %d, \"sample\": %d, \"sample_began\": \"%s\"}",
                 first ? "" : ",", index, throttle_json_text(ip).c_str(), slot.wait_time,
                 slot.block, slot.hits, slot.sample, when.c_str());
    else if (o.format == ShowOptions::csv)
        snprintf(line, sizeof(line), "%zu,%s,%d,%d,%d,%d,%s\n", index,
                 throttle_csv_text(ip).c_str(), slot.wait_time, slot.block, slot.hits, slot.sample,
                 when.c_str());
    else
        snprintf(line, sizeof(line), "%4zu  %-15s  %6d  %6d  %8d  %11d  %s\n", index, ip.c_str(),
                 slot.wait_time, slot.block, slot.hits, slot.sample, when.c_str());
    return line;
}

std::string show_head(int context, const ShowOptions &o, int p) {
    char line[256];
    if (o.format == ShowOptions::json)
        snprintf(line, sizeof(line), "{\"context\": %d, \"period\": %d, \"slots\": [", context, p);
    else if (o.format == ShowOptions::csv)
        snprintf(line, sizeof(line), "slot,address,hold,block,hits,sample,sample_began\n");
    else
        snprintf(line, sizeof(line), "%4s  %-15s  %6s  %6s  %8s  %11s  %s (UTC, P=%d)\n", "slot",
                 "address", "hold", "block", "hits", "sample", "sample began", p);
    return line;
}

std::string show_tail(int context, const ShowOptions &o, int shown, int used, int total) {
    if (o.format == ShowOptions::csv)
        return "";
    if (o.format == ShowOptions::json)
        return std::string(shown > 0 ? "\n  " : "") + "], \"in_use\": " + std::to_string(used) +
               ", \"free\": " + std::to_string(total - used) + "}\n";
    std::string out;
    if (shown != used)
        out += std::to_string(shown) + " shown, ";
    out += std::to_string(used) + (used == 1 ? " slot" : " slots") + " in use in context " +
           std::to_string(context);
    if (o.all)
        out += ", " + std::to_string(total - used) + " free";
    return out + "\n";
}

} // namespace

std::string throttle_show(const std::vector<throttle_t> &slots, int context, const ShowOptions &o,
                          int *shown) {
    int p = _throttle_period(o.period);
    std::string key = o.address.empty() ? "" : throttle_slot_key(o.address);
    std::string out = show_head(context, o, p);
    int used = 0;
    *shown = 0;
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i].ip[0] != '\0')
            used++;
        if (!shown_slot(slots[i], o, key))
            continue;
        out += show_line(slots[i], i, o, p, *shown == 0);
        ++*shown;
    }
    return out + show_tail(context, o, *shown, used, static_cast<int>(slots.size()));
}

// Each byte outside '!'..'~' as \xHH and the backslash doubled: one text
// for each address, and the address can be read back from it.
std::string throttle_printable(const std::string &text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f) {
            out += u == '\\' ? "\\\\" : std::string(1, c);
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\x%02x", u);
        out += escaped;
    }
    return out;
}

// A printable text holds no control byte: JSON wants only '"' and the
// backslash escaped.
std::string throttle_json_text(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string throttle_csv_text(const std::string &text) {
    if (text.find_first_of(",\"") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string throttle_utc_text(int64_t seconds, bool iso) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char text[64];
    const char *format = iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S";
    if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof(text), format, &tm) == 0)
        return "?";
    return text;
}

} // namespace varnmap
