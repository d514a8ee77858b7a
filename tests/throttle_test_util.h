// Helpers shared by the throttle tests: calling a callout with a string,
// reading recorded trace lines without their prefix, an injected clock, and
// a scratch directory for map files.
#ifndef THROTTLE_TEST_UTIL_H
#define THROTTLE_TEST_UTIL_H

#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_holder.h"
#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace throttle_test {

// The injected clock: seconds since the epoch, set by the test.
inline std::atomic<int64_t> now{1000000 * 128};
// Its hold is the real clock's.
class injected_clock final : public throttle_real_clock {
  public:
    int64_t now() override { return throttle_test::now.load(); }
};
inline injected_clock injected;
inline void use_clock(int64_t t) {
    now.store(t);
    _throttle_clock.store(&injected);
}

using support::Answer;
using support::call;

// The trace lines recorded so far, each checked for and stripped of the
// prefix "throttle p=PID t=TID " of the calling thread.
inline std::vector<std::string> traces(bool any_thread = false) {
    std::string prefix = "throttle p=" + std::to_string(getpid()) + " t=";
    std::string mine = prefix + std::to_string(syscall(SYS_gettid)) + " ";
    std::vector<std::string> out;
    for (const std::string &line : varnhost::recorded_texts(varnhost::Log::trace)) {
        if (!any_thread && line.compare(0, mine.size(), mine) == 0) {
            out.push_back(line.substr(mine.size()));
            continue;
        }
        if (line.compare(0, prefix.size(), prefix) == 0) {
            size_t blank = line.find(' ', prefix.size());
            out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
            continue;
        }
        out.push_back("UNPREFIXED " + line);
    }
    return out;
}

using support::events;

inline int slot_of(const std::string &ip) {
    return _throttle_hash(ip.data(), static_cast<int>(ip.size()));
}

inline std::string sem_name(int context) {
    char name[14];
    snprintf(name, sizeof(name), "/.%d.throttle", context);
    return name;
}

// A shared context for one test: a number above `base` unique to the
// process and test (support::unique_context), with the names of its
// semaphore and holder record written to `sem` and `holder`.
inline int own_context(int base, char sem[_throttle_sem_name_size],
                       char holder[_throttle_holder_name_size]) {
    int context = support::unique_context(base);
    _throttle_sem_name(context, sem);
    _throttle_holder_name(context, holder);
    return context;
}

// A slot read straight from the map file at `path`; all 0x55 bytes when it
// cannot be read.
inline throttle_t map_file_slot(const std::string &path, const std::string &ip) {
    throttle_t s;
    memset(&s, 0x55, sizeof(s));
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (pread(fd, &s, sizeof(s), static_cast<off_t>(slot_of(ip)) * sizeof(s)) !=
            static_cast<ssize_t>(sizeof(s)))
            memset(&s, 0x55, sizeof(s));
        close(fd);
    }
    return s;
}

// The bare end of a holding, for a test's stand-in holder that posts by
// itself: the claim is freed whoever has it.  Such a post neither looks at
// the value nor names its process, as the library's release does.
inline void leave_holding(throttle_holder_record_t *record) {
    uint64_t word = record->claim.load(std::memory_order_relaxed);
    record->claim.store(
        _throttle_claim_word(_throttle_claim_free, _throttle_claim_sequence(word), 0),
        std::memory_order_release);
    record->pid.store(0, std::memory_order_relaxed);
}

// The value of the table semaphore of `context`; -99 when it cannot be opened.
inline int table_sem_value(int context) {
    sem_t *sem = sem_open(sem_name(context).c_str(), 0);
    int v = -99;
    if (sem != SEM_FAILED) {
        sem_getvalue(sem, &v);
        sem_close(sem);
    }
    return v;
}

// A scratch directory that is removed, with the semaphores of the contexts
// named to it, when the test ends.
struct scratch {
    support::TempDir tmp{"throttle_test"};
    std::string dir = tmp.path();
    std::vector<int> contexts;
    ~scratch() {
        for (int c : contexts) {
            sem_unlink(sem_name(c).c_str());
            shm_unlink(("/." + std::to_string(c) + ".throttle.holder").c_str());
        }
    }
    std::string map_name(int context) const {
        return dir + "/.throttle." + std::to_string(context) + ".map";
    }
};

} // namespace throttle_test

#endif // THROTTLE_TEST_UTIL_H
