// The stand-in host: tailor options, file-name expansion, read-only file
// copies and the three logs that libvarnmap asks of its host, for the varnmap
// command and the tests.
//
// State and locks.  One mutex, _host_mutex, guards the option table, the log
// descriptors' configuration and the recording.  Nothing is held while a log
// line is written or a file is read.  Tailor values are copied into a store
// that is never freed, so a value handed out by varn_read_tailor() stays
// valid even after the option is changed or removed; map records and their
// bytes are never freed either.  The store, the table and the map list are
// heap objects that are never destroyed, so that library threads still
// running during exit never see them torn down.
//
// Logs.  Each log writes to a file named by its tailor option, else to
// standard error.  A line is built whole in a buffer of at most
// _host_line_max bytes and written with one write(): with O_APPEND (file) or
// at most PIPE_BUF bytes (pipe), lines from many threads and processes never
// interleave.  A log moved from one file to another keeps its descriptor
// number: the new file is dup2()'d over it, so a writer racing with the move
// writes to one file or the other, never to a descriptor reused for
// something else.  A reopen (after a rotation by rename) is the same move
// onto a file of the same name.  A sink (syslog) set by the command takes
// the lines instead of the descriptors; a tap sees each event's format and
// arguments first.  Both are atomic pointers set once, read on every line.
#include "varn_host.h"
#include "varn_stand_in.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

int vnlog_level = VARN_LOG_WARNING_BIT;

namespace {

constexpr int _host_default_log_level = VARN_LOG_WARNING_BIT;

// A whole log line, newline included.  PIPE_BUF keeps a line written to a
// pipe atomic too.
constexpr size_t _host_line_max = 4096;

// The largest tailor file read; anything longer is a mistake, not a config.
constexpr size_t _host_tailor_max = 1 << 20;

std::mutex _host_mutex;

// Every value ever set, never freed (guarded by _host_mutex).
std::vector<char *> *_host_value_store = new std::vector<char *>;

// Current options: name to a value in the store (guarded by _host_mutex).
std::map<std::string, const char *> *_host_options = new std::map<std::string, const char *>;

// The tailor file configure() read ("" for none) and the options it filled
// in itself (guarded by _host_mutex).
std::string *_host_tailor_path = new std::string;
std::map<std::string, std::string> *_host_origins = new std::map<std::string, std::string>;

// Every map record handed out, kept reachable (guarded by _host_mutex).
std::vector<map *> *_host_maps = new std::vector<map *>;

// Recording (guarded by _host_mutex, except the flag read on the fast path).
std::atomic<bool> _host_recording{false};
std::vector<varnhost::Line> *_host_recorded = new std::vector<varnhost::Line>;

struct _host_log_t {
    const char *option; // tailor option naming the file
    const char *word;   // the log's name in each line
    // Descriptor lines go to; -1 means standard error.  `fixed` is the
    // descriptor number this log owns once it has opened a file, reused
    // (dup2) by every later file so that it is never closed.
    std::atomic<int> fd{-1};
    int fixed = -1; // guarded by _host_mutex
};

_host_log_t _host_logs[3] = {
    {"VARN_EVENT_LOG", "event", {-1}, -1},
    {"VARN_TRACE_LOG", "trace", {-1}, -1},
    {"VARN_WARNING_LOG", "warning", {-1}, -1},
};

std::atomic<varnhost::Sink> _host_sink{nullptr};
std::atomic<varnhost::EventTap> _host_tap{nullptr};

_host_log_t &_host_log(varnhost::Log log) {
    return _host_logs[static_cast<int>(log)];
}

// Copies `value` into the never-freed store; null when memory runs out.
const char *_host_keep_locked(const std::string &value) {
    char *copy = static_cast<char *>(malloc(value.size() + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    try {
        _host_value_store->push_back(copy);
    } catch (...) {
        free(copy);
        return nullptr;
    }
    return copy;
}

// Parses VARN_LOG_LEVEL: decimal digits, or 0x and hex digits, nothing else.
bool _host_parse_level(const char *text, int *level) {
    int base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0')
        return false;
    long long v = 0;
    for (; *p != '\0'; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        v = v * base + d;
        if (v > INT_MAX)
            return false;
    }
    *level = static_cast<int>(v);
    return true;
}

// vnlog_level is a plain int of the host's C interface that the library
// reads without a lock; stores are atomic on this side at least.
void _host_set_level(int level) {
    __atomic_store_n(&vnlog_level, level, __ATOMIC_RELEASE);
}

// Points `lg` at the file `path`, or at standard error when path is null.
// False with *error set when the file cannot be opened; the log then
// writes to standard error.
bool _host_reopen_locked(_host_log_t &lg, const char *path, std::string *error) {
    if (path == nullptr || *path == '\0') {
        lg.fd.store(-1, std::memory_order_release);
        return true;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        int e = errno;
        lg.fd.store(-1, std::memory_order_release);
        if (error != nullptr)
            *error = std::string("cannot open ") + lg.word + " log " + path + ": " + strerror(e);
        return false;
    }
    if (lg.fixed < 0) {
        lg.fixed = fd;
    } else {
        int moved = dup3(fd, lg.fixed, O_CLOEXEC);
        int e = errno;
        close(fd);
        if (moved < 0) {
            lg.fd.store(-1, std::memory_order_release);
            if (error != nullptr)
                *error =
                    std::string("cannot move ") + lg.word + " log to " + path + ": " + strerror(e);
            return false;
        }
    }
    lg.fd.store(lg.fixed, std::memory_order_release);
    return true;
}

// Applies the side effects of option `name` having the value `value`
// (null: unset).
bool _host_apply_locked(const std::string &name, const char *value, std::string *error) {
    if (name == "VARN_LOG_LEVEL") {
        int level = _host_default_log_level;
        if (value != nullptr && !_host_parse_level(value, &level)) {
            if (error != nullptr)
                *error = std::string("VARN_LOG_LEVEL is not a number: ") + value;
            return false;
        }
        _host_set_level(level);
        return true;
    }
    for (auto &lg : _host_logs) {
        if (name == lg.option)
            return _host_reopen_locked(lg, value, error);
    }
    return true;
}

// Reads the whole of a tailor file into *text.  Non-blocking open, so that
// a FIFO named by mistake cannot hang the command.
bool _host_read_file(const char *path, std::string *text, std::string *error) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot read tailor file ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = std::string("cannot read tailor file ") + path + ": not a regular file";
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::string("cannot read tailor file ") + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (text->size() + static_cast<size_t>(n) > _host_tailor_max) {
            *error = std::string("cannot read tailor file ") + path + ": larger than 1 MiB";
            close(fd);
            return false;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool _host_is_name(const std::string &name) {
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Parses NAME=VALUE lines.  A blank line (nothing, or spaces and tabs only)
// or a line whose first byte is # is skipped; a trailing CR is dropped; the
// value is every byte after the first '=', taken as it is.
bool _host_parse_tailor(const std::string &text, const char *path,
                        std::map<std::string, std::string> *out, std::string *error) {
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string name = line.substr(0, eq);
        if (eq == std::string::npos || !_host_is_name(name) ||
            line.find('\0') != std::string::npos) {
            *error = std::string("tailor file ") + path + " line " + std::to_string(number) +
                     ": not a NAME=VALUE line";
            return false;
        }
        (*out)[name] = line.substr(eq + 1);
    }
    return true;
}

// Makes (or checks) the per-user directory `dir` (no trailing slash): a real
// directory, not a symbolic link, owned by this user, never writable by group
// or others, with mode 0700.  1: usable; 0: cannot be made (its parent is
// missing or closed to us); -1: something unsafe is in the way, *error says
// what.
int _host_private_dir(const std::string &dir, std::string *error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make VARN_TMP directory " + dir + ": " + strerror(errno);
        return 0;
    }
    struct stat lst;
    if (lstat(dir.c_str(), &lst) != 0) {
        *error = "cannot check VARN_TMP directory " + dir + ": " + strerror(errno);
        return -1;
    }
    if (S_ISLNK(lst.st_mode) || !S_ISDIR(lst.st_mode)) {
        *error = "VARN_TMP directory " + dir +
                 (S_ISLNK(lst.st_mode) ? " is a symbolic link" : " is not a directory");
        return -1;
    }
    // Checked again through the descriptor, in case it was swapped since.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open VARN_TMP directory " + dir + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    int ok = fstat(fd, &st) == 0 ? 1 : -1;
    if (ok < 0 || st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) {
        *error = "VARN_TMP directory " + dir + " changed while it was checked";
        ok = -1;
    } else if (st.st_uid != geteuid()) {
        *error = "VARN_TMP directory " + dir + " is not owned by this user";
        ok = -1;
    } else if ((st.st_mode & 022) != 0) {
        *error = "VARN_TMP directory " + dir + " is writable by others";
        ok = -1;
    } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        // A umask may have taken bits from the 0700 asked of mkdir.
        *error = "cannot set mode 0700 on VARN_TMP directory " + dir + ": " + strerror(errno);
        ok = -1;
    }
    close(fd);
    return ok;
}

// The embedded default of VARN_TMP, with its trailing slash:
// $XDG_RUNTIME_DIR/varnmap/, else (unset, relative, or a runtime directory
// that does not exist) /tmp/varnmap-UID/.  An unsafe directory in the way is
// an error, not a reason to fall back.
bool _host_default_tmp(std::string *value, std::string *error) {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string dir = std::string(xdg) + (xdg[strlen(xdg) - 1] == '/' ? "" : "/") + "varnmap";
        int r = _host_private_dir(dir, error);
        if (r < 0)
            return false;
        if (r > 0) {
            *value = dir + "/";
            return true;
        }
    }
    std::string dir = "/tmp/varnmap-" + std::to_string(static_cast<unsigned long>(geteuid()));
    if (_host_private_dir(dir, error) <= 0)
        return false;
    *value = dir + "/";
    return true;
}

// Makes `text` safe for one log line: control bytes (newline, CR, NUL and
// the like, which a hostile argument may carry) become '?'; tab stays.
void _host_sanitize(char *text, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            text[i] = '?';
    }
}

// Writes or records one line of message `text` (`len` bytes, cut to fit).
// Answers 0, or -1 when the write failed.
int _host_emit(varnhost::Log log, int level, const char *text, size_t len) {
    char line[_host_line_max];
    _host_log_t &lg = _host_log(log);

    // The prefix: time stamp, program and process, log name and level.
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
    char levelpart[16] = "";
    if (log == varnhost::Log::event)
        snprintf(levelpart, sizeof(levelpart), "<%d>", level);
    int plen =
        snprintf(line, sizeof(line), "%s %.32s[%ld] %s%s: ", stamp, program_invocation_short_name,
                 static_cast<long>(getpid()), lg.word, levelpart);
    if (plen < 0 || static_cast<size_t>(plen) >= sizeof(line) - 1)
        return -1;
    size_t room = sizeof(line) - static_cast<size_t>(plen) - 1; // keep a byte for '\n'
    if (len > room)
        len = room;
    char *msg = line + plen;
    memcpy(msg, text, len);
    _host_sanitize(msg, len);

    if (_host_recording.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(_host_mutex);
        if (_host_recording.load(std::memory_order_relaxed)) {
            try {
                _host_recorded->push_back(
                    {log, log == varnhost::Log::event ? level : 0, std::string(msg, len)});
                return 0;
            } catch (...) {
                return -1;
            }
        }
    }

    varnhost::Sink sink = _host_sink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(log, log == varnhost::Log::event ? level : 0, msg, len);
        return 0;
    }

    msg[len] = '\n';
    size_t total = static_cast<size_t>(plen) + len + 1;
    int fd = lg.fd.load(std::memory_order_acquire);
    if (fd < 0)
        fd = STDERR_FILENO;
    // One write, never a loop: a second write could interleave with
    // another process's line.
    ssize_t n;
    do {
        n = write(fd, line, total);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(total) ? 0 : -1;
}

int _host_vemit(varnhost::Log log, int level, const char *format, va_list ap) {
    char msg[_host_line_max];
    if (format == nullptr)
        return -1;
    int n = vsnprintf(msg, sizeof(msg), format, ap);
    if (n < 0)
        return -1;
    size_t len = static_cast<size_t>(n) < sizeof(msg) ? static_cast<size_t>(n) : sizeof(msg) - 1;
    return _host_emit(log, level, msg, len);
}

} // namespace

extern "C" {

char *varn_read_tailor(const char *name) {
    if (name == nullptr)
        return nullptr;
    try {
        std::lock_guard<std::mutex> lock(_host_mutex);
        auto it = _host_options->find(name);
        return it == _host_options->end() ? nullptr : const_cast<char *>(it->second);
    } catch (...) {
        return nullptr;
    }
}

int os_get_tailors(const char *name, vstring *expanded) {
    if (expanded == nullptr)
        return 0;
    expanded->length = 0;
    if (name == nullptr)
        return 0;
    const size_t cap = sizeof(expanded->body);
    const char *rest = name;
    const char *value = "";
    const char *colon = strchr(name, ':');
    if (colon != nullptr && colon != name) {
        const char *v = nullptr;
        try {
            std::string prefix(name, static_cast<size_t>(colon - name));
            v = varn_read_tailor(prefix.c_str());
        } catch (...) {
            return 0;
        }
        if (v != nullptr) {
            value = v; // stays valid: values are never freed
            rest = colon + 1;
        }
    }
    size_t vlen = strlen(value);
    size_t rlen = strnlen(rest, cap + 1);
    if (vlen > cap || rlen > cap - vlen)
        return 0;
    memcpy(expanded->body, value, vlen);
    memcpy(expanded->body + vlen, rest, rlen);
    expanded->length = static_cast<int>(vlen + rlen);
    return 1;
}

map *map_open(const char *name, unsigned long length, int flags, void *reserved) {
    (void)reserved;
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // A size that differs from the caller's is EIO, checked before
    // allocating so that a wrong length cannot ask for a huge buffer.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) != length) {
        close(fd);
        errno = EIO;
        return nullptr;
    }
    char *base = new (std::nothrow) char[length + 1];
    map *m = new (std::nothrow) map{};
    if (base == nullptr || m == nullptr) {
        delete[] base;
        delete m;
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }

    // Exactly `length` bytes, then one more read must find the end: the
    // file may have grown or shrunk since it was measured.
    unsigned long got = 0;
    int e = 0;
    for (;;) {
        char probe;
        char *to = got < length ? base + got : &probe;
        size_t want = got < length ? length - got : 1;
        ssize_t n = read(fd, to, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            e = errno;
            break;
        }
        if (n == 0) {
            e = got == length ? 0 : EIO;
            break;
        }
        if (got == length) {
            e = EIO;
            break;
        }
        got += static_cast<unsigned long>(n);
    }
    close(fd);
    if (e != 0) {
        delete[] base;
        delete m;
        errno = e;
        return nullptr;
    }
    base[length] = '\0';
    m->base = base;
    m->length = length;
    m->fdlength = length;
    m->flags = flags;
    m->refcount = 1;
    m->submapof = nullptr;
    m->device = static_cast<unsigned long>(st.st_dev);
    m->inode = static_cast<unsigned long>(st.st_ino);
    try {
        std::lock_guard<std::mutex> lock(_host_mutex);
        _host_maps->push_back(m);
    } catch (...) {
        // Unlisted but still valid: the caller owns it for the process's life.
    }
    return m;
}

void vnlog_warning(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    _host_vemit(varnhost::Log::warning, 0, format, ap);
    va_end(ap);
}

int qelog(void *handle, int level, const char *format, ...) {
    (void)handle;
    va_list ap;
    varnhost::EventTap tap = _host_tap.load(std::memory_order_acquire);
    if (tap != nullptr && format != nullptr) {
        va_start(ap, format);
        tap(level, format, ap);
        va_end(ap);
    }
    va_start(ap, format);
    int r = _host_vemit(varnhost::Log::event, level, format, ap);
    va_end(ap);
    return r;
}

int KELDlog(const char *text, int length, int flags) {
    (void)flags;
    if (text == nullptr || length < 0)
        return -1;
    return _host_emit(varnhost::Log::trace, 0, text, static_cast<size_t>(length));
}

} // extern "C"

namespace varnhost {

bool configure(const char *tailor_path, std::string *error) {
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    try {
        // The file: the argument, else $VARN_TAILOR, else none.
        const char *path = tailor_path;
        if (path == nullptr || *path == '\0')
            path = getenv("VARN_TAILOR");
        std::map<std::string, std::string> options, origins;
        if (path != nullptr && *path != '\0') {
            std::string text;
            if (!_host_read_file(path, &text, error) ||
                !_host_parse_tailor(text, path, &options, error))
                return false;
        }
        if (options.find("VARN_TMP") == options.end()) {
            std::string tmp;
            if (!_host_default_tmp(&tmp, error))
                return false;
            options["VARN_TMP"] = tmp;
            origins["VARN_TMP"] = "built-in";
        }
        int level = _host_default_log_level;
        auto lv = options.find("VARN_LOG_LEVEL");
        if (lv != options.end() && !_host_parse_level(lv->second.c_str(), &level)) {
            *error = "VARN_LOG_LEVEL is not a number: " + lv->second;
            return false;
        }

        // Replace every option, then point the logs and the level at them.
        std::lock_guard<std::mutex> lock(_host_mutex);
        std::map<std::string, const char *> table;
        for (const auto &kv : options) {
            const char *kept = _host_keep_locked(kv.second);
            if (kept == nullptr) {
                *error = "out of memory";
                return false;
            }
            table[kv.first] = kept;
        }
        _host_options->swap(table);
        *_host_tailor_path = path != nullptr ? path : "";
        _host_origins->swap(origins);
        _host_set_level(level);
        for (auto &lg : _host_logs) {
            auto it = _host_options->find(lg.option);
            if (!_host_reopen_locked(lg, it == _host_options->end() ? nullptr : it->second, error))
                return false;
        }
        return true;
    } catch (...) {
        *error = "out of memory";
        return false;
    }
}

bool read_tailor_file(const char *tailor_path, std::map<std::string, std::string> *options,
                      std::string *error) {
    try {
        const char *path = tailor_path;
        if (path == nullptr || *path == '\0')
            path = getenv("VARN_TAILOR");
        options->clear();
        if (path == nullptr || *path == '\0')
            return true;
        std::string text;
        return _host_read_file(path, &text, error) &&
               _host_parse_tailor(text, path, options, error);
    } catch (...) {
        *error = "out of memory";
        return false;
    }
}

void set_tailor(const std::string &name, const std::string &value) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    const char *kept = _host_keep_locked(value);
    if (kept == nullptr)
        return;
    (*_host_options)[name] = kept;
    (*_host_origins)[name] = "set";
    std::string error;
    if (!_host_apply_locked(name, kept, &error))
        fprintf(stderr, "varnhost: %s\n", error.c_str());
}

void unset_tailor(const std::string &name) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    _host_options->erase(name);
    _host_origins->erase(name);
    _host_apply_locked(name, nullptr, nullptr);
}

bool reopen_logs(std::string *error) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    bool ok = true;
    for (auto &lg : _host_logs) {
        auto it = _host_options->find(lg.option);
        const char *path = it == _host_options->end() ? nullptr : it->second;
        std::string why;
        if (!_host_reopen_locked(lg, path, &why) && ok) {
            ok = false;
            if (error != nullptr)
                *error = why;
        }
    }
    return ok;
}

void set_sink(Sink sink) {
    _host_sink.store(sink, std::memory_order_release);
}

void set_event_tap(EventTap tap) {
    _host_tap.store(tap, std::memory_order_release);
}

std::string tailor_file() {
    std::lock_guard<std::mutex> lock(_host_mutex);
    return *_host_tailor_path;
}

std::vector<Setting> settings() {
    std::lock_guard<std::mutex> lock(_host_mutex);
    std::vector<Setting> out;
    for (const auto &kv : *_host_options) {
        auto origin = _host_origins->find(kv.first);
        out.push_back(
            Setting{kv.first, kv.second, origin == _host_origins->end() ? "file" : origin->second});
    }
    return out;
}

std::string log_file(Log log) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    auto it = _host_options->find(_host_log(log).option);
    return it == _host_options->end() || it->second[0] == '\0' ? "" : it->second;
}

void record(bool on) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    _host_recording.store(on, std::memory_order_release);
}

std::vector<Line> recorded() {
    std::lock_guard<std::mutex> lock(_host_mutex);
    return *_host_recorded;
}

std::vector<std::string> recorded_texts(Log log) {
    std::lock_guard<std::mutex> lock(_host_mutex);
    std::vector<std::string> out;
    for (const auto &line : *_host_recorded) {
        if (line.log == log)
            out.push_back(line.text);
    }
    return out;
}

void clear_recorded() {
    std::lock_guard<std::mutex> lock(_host_mutex);
    _host_recorded->clear();
}

} // namespace varnhost
