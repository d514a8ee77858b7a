// Plumbing shared by the fuzz targets: a fuzzed-data reader, a scratch
// directory, the stand-in host's recorded log lines, an instant poll() for
// the library's timed waits, and a failure report that names the oracle
// that was violated.
#ifndef VARNMAP_FUZZ_SUPPORT_H
#define VARNMAP_FUZZ_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "varn_stand_in.h"

namespace fuzz {

// Reads the fuzzed bytes front to back; past the end every read is 0.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
    // Up to `n` bytes (all the rest when n is SIZE_MAX).
    std::string bytes(size_t n = SIZE_MAX) {
        size_t left = static_cast<size_t>(end_ - p_);
        if (n > left)
            n = left;
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return s;
    }
    size_t left() const { return static_cast<size_t>(end_ - p_); }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// An oracle failed: say which and what, then abort so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "\nORACLE FAILED: %s\n%s\n", what, detail.c_str());
    abort();
}

inline void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok)
        fail(what, detail);
}

inline int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// A directory of the process's own under $VARNMAP_FUZZ_SCRATCH (scripts/fuzz
// points it at its own temporary directory), else /dev/shm or /tmp, made
// once and removed with its contents when the process exits.  The name is never
// freed: exit handlers run in the reverse order of their registration, so a
// static string made after the handler would be destroyed before the
// handler reads it.
inline const std::string &scratch_dir() {
    static const std::string *dir = [] {
        const char *base = getenv("VARNMAP_FUZZ_SCRATCH");
        std::string tmpl = base != nullptr && base[0] != '\0' ? std::string(base)
                           : access("/dev/shm", W_OK) == 0    ? std::string("/dev/shm")
                                                              : std::string("/tmp");
        tmpl += "/varnmap-fuzz.XXXXXX";
        const char *made = mkdtemp(&tmpl[0]);
        if (made == nullptr)
            fail("scratch directory", strerror(errno));
        auto *name = new std::string(made);
        atexit([] { nftw(scratch_dir().c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS); });
        return name;
    }();
    return *dir;
}

// The host's log lines as the host keeps them: control bytes become '?'.
inline std::string logged(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            c = '?';
    }
    return out;
}

// Recorded lines of one log, in order.
inline std::vector<std::string> lines(varnhost::Log log) {
    return varnhost::recorded_texts(log);
}

inline std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v)
        out += "  [" + s + "]\n";
    return out;
}

inline int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Milliseconds asked of poll() without descriptors since the last reset.
inline std::atomic<long long> &waited_ms() {
    static std::atomic<long long> ms{0};
    return ms;
}

} // namespace fuzz

// A target linked with -Wl,--wrap=poll defines FUZZ_WRAP_POLL before
// including this header: the library's timed waits (poll on no descriptors)
// then return at once and are summed; real polls pass through.
#ifdef FUZZ_WRAP_POLL
extern "C" int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);
extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    if (nfds != 0)
        return __real_poll(fds, nfds, timeout);
    if (timeout > 0)
        fuzz::waited_ms() += timeout;
    return 0;
}
#endif

#endif // VARNMAP_FUZZ_SUPPORT_H
