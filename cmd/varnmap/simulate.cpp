// The simulation driver.  It turns each client's rate into evenly spaced
// arrivals, places each arrival on one tick of the simulated clock and runs
// them through throttle_simul.
//
// Threads and the clock: a held probe waits inside the library until other
// calls move the simulated clock to its release point, so the calling
// thread is the ticker: it makes every tick that no probe makes (do_probe 0)
// and hands each probe to a worker thread of its own.  Workers are added
// whenever every worker is busy, so any number of probes can be held at once
// and the ticker never waits for a held one: the clock always moves.
//
// Order: the ticker counts the clock itself (its own ticks plus the calls
// that returned, each of which ticked once) and dispatches a probe when the
// clock reaches the probe's tick.  It then waits until that probe is done or
// is known to be held, i.e. until its evaluation is over, before the clock
// moves on; so the evaluations happen one by one, in arrival order.  A held
// worker shows as a thread blocked in poll() on no descriptors
// (/proc/self/task/TID/syscall), the wait of a simulated hold.
//
// Releases: the library's wait looks at the clock only every 20 ms of real
// time, far slower than the ticker runs, so a hold would end, and make its
// own tick, at some later clock.  Instead, whenever the clock passes a tick
// with a held probe's subtime (where its hold may end), the ticker signals
// that worker, which makes its wait look at the clock at once, and waits
// until it has either ended its hold or gone back to waiting.  So each hold
// ends exactly at its release point, its tick lands there, and a run is the
// same from one time to the next.  Where /proc cannot be read, a probe that
// has not returned within a grace period is taken as held and holds end when
// their threads notice; arrivals are packed at the start of their second
// with as many spare ticks as arrivals, which absorbs the stray ticks.
//
// Attribution: the library prints one line per probe, tagged with the
// kernel thread id.  Standard output goes to a temporary file for the run;
// each worker knows its thread id and the probes it ran, in order, so the
// lines of one thread id belong to that worker's probes in that order.
#include "simulate.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern char **environ;

namespace varnmap {

namespace {

// More arrivals than this in one run is a mistake, not a schedule.
constexpr long long max_arrivals = 5000000;
// Without /proc, a probe that has not returned after this long is held.
constexpr auto hold_grace = std::chrono::milliseconds(50);

// ---- parsing ----

bool parse_number(const std::string &text, long long *value) {
    if (text.empty() || text.size() > 12)
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

long long unit_seconds(char unit) {
    switch (unit) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    default:
        return 0;
    }
}

// "N[UNIT]" into seconds.
bool parse_span(const std::string &text, long long *seconds) {
    if (text.empty())
        return false;
    long long unit = unit_seconds(text.back());
    std::string digits = unit != 0 ? text.substr(0, text.size() - 1) : text;
    long long n = 0;
    if (!parse_number(digits, &n))
        return false;
    *seconds = n * (unit != 0 ? unit : 1);
    return true;
}

// "N/[K]UNIT": N arrivals every K units.
bool parse_rate(const std::string &text, sim_rate *rate) {
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    std::string per = text.substr(slash + 1);
    if (per.empty() || unit_seconds(per.back()) == 0)
        return false;
    if (per.size() == 1)
        per.insert(0, "1");
    if (!parse_number(text.substr(0, slash), &rate->count) || !parse_span(per, &rate->per))
        return false;
    return rate->count > 0 && rate->per > 0;
}

// An address goes into a mapping rule's argument and into gnuplot's titles:
// no separators, quotes or white space.
bool plain_address(const std::string &address) {
    if (address.empty() || address.size() > 255)
        return false;
    for (char c : address) {
        if (c <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"' || c == '\\' || c == 127)
            return false;
    }
    return true;
}

bool parse_burst(const std::string &text, sim_burst *burst) {
    size_t plus = text.find('+');
    size_t colon = text.find(':', plus == std::string::npos ? 0 : plus);
    if (plus == std::string::npos || colon == std::string::npos)
        return false;
    return parse_span(text.substr(0, plus), &burst->start) &&
           parse_span(text.substr(plus + 1, colon - plus - 1), &burst->length) &&
           burst->length > 0 && parse_rate(text.substr(colon + 1), &burst->rate);
}

// ---- schedule ----

// Arrival seconds of one stream: `rate` from `start` up to, not including, `end`.
bool add_stream(size_t client, long long start, long long end, const sim_rate &rate,
                std::vector<sim_probe> *probes, std::string *error) {
    for (long long j = 0;; j++) {
        // j x per fits: j < max_arrivals and per < 10^12 x 3600.
        long long second =
            start + static_cast<long long>(static_cast<__int128>(j) * rate.per / rate.count);
        if (second >= end)
            return true;
        if (static_cast<long long>(probes->size()) >= max_arrivals) {
            *error = "more than " + std::to_string(max_arrivals) +
                     " arrivals: shorten --duration or lower the rates";
            return false;
        }
        sim_probe p;
        p.client = client;
        p.second = second;
        probes->push_back(p);
    }
}

// ---- held-thread detection ----

// 1 when thread `tid` of this process is blocked in poll() on no
// descriptors, 0 when it is elsewhere, -1 when the kernel will not say.
int blocked_in_hold(int tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[256];
    ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long nr = -1;
    unsigned long fds = 1, nfds = 1;
    if (std::sscanf(text, "%ld 0x%lx 0x%lx", &nr, &fds, &nfds) != 3)
        return 0; // "running", or a syscall without arguments shown
#ifdef SYS_poll
    if (nr == SYS_poll && fds == 0 && nfds == 0)
        return 1;
#endif
    return nr == SYS_ppoll && fds == 0 && nfds == 0 ? 1 : 0;
}

// ---- workers ----

// The signal that makes a held worker look at the clock now: it ends the
// worker's poll() early (poll is never restarted), the library's wait then
// reads the clock, and either releases the probe or polls again.
const int wake_signal = SIGURG;

// The wake counter of the calling worker thread, for the signal handler.
thread_local std::atomic<unsigned> *sim_wake_counter = nullptr;

void on_wake_signal(int) {
    if (sim_wake_counter != nullptr)
        sim_wake_counter->fetch_add(1);
}

void install_wake_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = on_wake_signal;
        // Restart everything else the worker may be in (a write, a lock).
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(wake_signal, &action, nullptr);
    });
}

struct run_context {
    simul_fn simul;
    const sim_options *options;
    int ticks;
    std::vector<sim_probe> *probes;
    std::atomic<long long> returned{0}; // worker calls that returned, each after its tick
};

struct worker {
    std::mutex mutex;
    std::condition_variable cv;
    bool has_job = false; // under mutex
    bool stop = false;    // under mutex
    size_t job = 0;       // under mutex
    std::atomic<bool> busy{false};
    std::atomic<int> tid{0};
    std::atomic<unsigned> wakes{0}; // wake signals handled
    std::vector<size_t> done;       // the worker's probes in order; read after join
    std::thread thread;
    int release_subtime = 0; // ticker only: the subtime its hold ends at
};

void probe_once(run_context *ctx, size_t index) {
    const sim_options &o = *ctx->options;
    const sim_probe &p = (*ctx->probes)[index];
    ctx->simul(o.clients[p.client].address.c_str(), o.period, o.slowdown, o.blocking, o.linger,
               o.rate, ctx->ticks, 1);
}

void worker_loop(run_context *ctx, worker *w) {
    // The ticker waits for the handler to run: the signal must get through
    // even if the process that started the run blocks it.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    sim_wake_counter = &w->wakes;
    w->tid.store(static_cast<int>(syscall(SYS_gettid)));
    for (;;) {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->cv.wait(lock, [w] { return w->has_job || w->stop; });
        if (!w->has_job)
            return;
        size_t index = w->job;
        w->has_job = false;
        lock.unlock();
        probe_once(ctx, index);
        w->done.push_back(index);
        // The count first: a ticker that sees the worker idle sees its tick.
        ctx->returned.fetch_add(1);
        w->busy.store(false);
    }
}

class pool {
  public:
    explicit pool(run_context *ctx) : ctx_(ctx) {}
    ~pool() { stop(); }

    // An idle worker, started if need be; null if no thread can be started.
    worker *idle() {
        for (size_t n = 0; n < workers_.size(); n++) {
            next_ = (next_ + 1) % workers_.size();
            if (!workers_[next_]->busy.load())
                return workers_[next_].get();
        }
        return start();
    }

    bool any_busy() const {
        for (const auto &w : workers_) {
            if (w->busy.load())
                return true;
        }
        return false;
    }

    void stop() {
        for (auto &w : workers_) {
            {
                std::lock_guard<std::mutex> lock(w->mutex);
                w->stop = true;
            }
            w->cv.notify_one();
            if (w->thread.joinable())
                w->thread.join();
        }
    }

    const std::vector<std::unique_ptr<worker>> &workers() const { return workers_; }

  private:
    worker *start() {
        auto w = std::make_unique<worker>();
        try {
            w->thread = std::thread(worker_loop, ctx_, w.get());
        } catch (const std::exception &) {
            return nullptr;
        }
        while (w->tid.load() == 0)
            sched_yield();
        workers_.push_back(std::move(w));
        next_ = workers_.size() - 1;
        return workers_.back().get();
    }

    run_context *ctx_;
    std::vector<std::unique_ptr<worker>> workers_;
    size_t next_ = 0;
};

void dispatch(worker *w, size_t index) {
    w->busy.store(true);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->job = index;
        w->has_job = true;
    }
    w->cv.notify_one();
}

// Waits until the worker's probe has returned (false) or is held (true), so
// its evaluation is over.  Without /proc (exact false) a probe that has not
// returned within the grace period counts as held.
bool settle(const worker *w, bool exact) {
    auto since = std::chrono::steady_clock::now();
    for (int spin = 0; w->busy.load(); spin++) {
        if (spin < 64) {
            sched_yield();
            continue;
        }
        if (exact && blocked_in_hold(w->tid.load()) == 1)
            return true;
        if (!exact && std::chrono::steady_clock::now() - since > hold_grace)
            return true;
        sched_yield();
    }
    return false;
}

// Has the clock, going from tick `from` (exclusive) to `to` (inclusive),
// passed a tick whose subtime is `subtime`?
bool passes_subtime(long long from, long long to, int subtime, int ticks) {
    if (to - from >= ticks)
        return true;
    long long first = from + 1 + ((subtime - (from + 1) % ticks) % ticks + ticks) % ticks;
    return first <= to;
}

// The ticker: makes the ticks no probe makes, dispatches each probe on its
// tick and ends holds exactly when the clock reaches their release points.
class ticker {
  public:
    ticker(run_context *ctx, pool *workers)
        : ctx_(ctx), workers_(workers), exact_(blocked_in_hold(self_tid()) >= 0) {}

    bool drive(std::string *error);

  private:
    static int self_tid() { return static_cast<int>(syscall(SYS_gettid)); }
    long long clock() const { return ticks_made_ + ctx_->returned.load(); }
    void tick();
    void release_due();
    void wake(worker *w);

    run_context *ctx_;
    pool *workers_;
    bool exact_;
    long long ticks_made_ = 0;
    long long checked_ = 0;      // every hold due at or before this tick has ended
    std::vector<worker *> held_; // in the order their probes were evaluated
};

void ticker::tick() {
    const sim_options &o = *ctx_->options;
    const char *arg = o.clients.empty() ? "" : o.clients[0].address.c_str();
    ctx_->simul(arg, o.period, o.slowdown, o.blocking, o.linger, o.rate, ctx_->ticks, 0);
    ticks_made_++;
}

// Makes a held worker look at the clock, and waits until it has either
// ended its hold (returned, its tick made) or gone back to waiting.
void ticker::wake(worker *w) {
    unsigned before = w->wakes.load();
    pthread_kill(w->thread.native_handle(), wake_signal);
    while (w->busy.load() && w->wakes.load() == before)
        sched_yield();
    // The handler ran after the interrupted poll() ended, so a poll() seen
    // from now on is the one the library entered after reading the clock.
    while (w->busy.load() && blocked_in_hold(w->tid.load()) == 0)
        sched_yield();
}

// Ends, one at a time and in evaluation order, every hold whose release
// point the clock has passed.  Each ended hold ticks, which may make more
// holds due; so this runs until the clock stands still.
void ticker::release_due() {
    while (checked_ < clock()) {
        long long to = clock();
        for (worker *w : held_) {
            if (exact_ && w->busy.load() &&
                passes_subtime(checked_, to, w->release_subtime, ctx_->ticks))
                wake(w);
        }
        checked_ = to;
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [](const worker *w) { return !w->busy.load(); }),
                    held_.end());
    }
}

bool ticker::drive(std::string *error) {
    install_wake_handler();
    std::vector<sim_probe> &probes = *ctx_->probes;
    for (size_t i = 0; i < probes.size();) {
        release_due();
        long long at = probes[i].second * ctx_->ticks + probes[i].subtick;
        long long now = clock();
        if (now < at) {
            tick();
            continue;
        }
        worker *w = workers_->idle();
        if (w == nullptr) {
            *error = "cannot start a worker thread for arrival " + std::to_string(i + 1);
            break;
        }
        probes[i].eval_time = now / ctx_->ticks;
        probes[i].eval_subtime = static_cast<int>(now % ctx_->ticks);
        dispatch(w, i);
        if (settle(w, exact_)) {
            w->release_subtime = probes[i].eval_subtime;
            held_.push_back(w);
        }
        i++;
    }
    for (;;) {
        release_due();
        if (!workers_->any_busy())
            break;
        tick();
        if (!exact_)
            sched_yield();
    }
    return error->empty();
}

// ---- capture of standard output ----

class stdout_capture {
  public:
    ~stdout_capture() {
        std::string ignored;
        finish(&ignored);
    }

    bool start(std::string *error) {
        const char *dir = std::getenv("TMPDIR");
        std::string path =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/varnmap-simulate.XXXXXX";
        std::fflush(stdout);
        fd_ = mkostemp(&path[0], O_CLOEXEC);
        if (fd_ < 0) {
            *error = "cannot make a temporary file in " + path + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(path.c_str());
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ < 0 || ::dup2(fd_, STDOUT_FILENO) < 0) {
            *error = std::string("cannot redirect standard output: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Restores standard output and answers what was written meanwhile.
    bool finish(std::string *out) {
        if (fd_ < 0)
            return false;
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        out->clear();
        char buffer[65536];
        ssize_t n;
        ::lseek(fd_, 0, SEEK_SET);
        while ((n = ::read(fd_, buffer, sizeof(buffer))) > 0)
            out->append(buffer, static_cast<size_t>(n));
        ::close(fd_);
        fd_ = -1;
        return true;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};

// ---- the run ----

// Reads one library line; false if it is neither of the two forms.
bool parse_line(const std::string &line, int *tid, sim_probe *p) {
    int t = 0, time = 0, subtime = 0, wait = 0;
    char rebuilt[160];
    if (std::sscanf(line.c_str(), "t@%d %d:%d connection ACCEPTED wait = %d", &t, &time, &subtime,
                    &wait) == 4) {
        std::snprintf(rebuilt, sizeof(rebuilt), "t@%d %d:%d connection ACCEPTED\t wait = %d", t,
                      time, subtime, wait);
        p->outcome = wait > 0 ? sim_outcome::held : sim_outcome::accepted;
        p->wait = wait;
    } else if (std::sscanf(line.c_str(), "t@%d %d:%d connection REJECTED", &t, &time, &subtime) ==
               3) {
        std::snprintf(rebuilt, sizeof(rebuilt), "t@%d %d:%d connection REJECTED\t", t, time,
                      subtime);
        p->outcome = sim_outcome::rejected;
        p->wait = -1;
    } else {
        return false;
    }
    *tid = t;
    p->line_time = time;
    p->line_subtime = subtime;
    return line == rebuilt;
}

// Gives each probe the outcome on its line: the lines of one thread id, in
// order, are the probes of that thread's worker, in order.
bool attribute(const pool &workers, sim_run *run, std::string *error) {
    std::map<int, const worker *> by_tid;
    std::map<int, size_t> seen;
    for (const auto &w : workers.workers())
        by_tid[w->tid.load()] = w.get();
    size_t start = 0;
    while (start < run->raw.size()) {
        size_t end = run->raw.find('\n', start);
        std::string line = run->raw.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? run->raw.size() : end + 1;
        int tid = 0;
        sim_probe parsed;
        auto w = by_tid.end();
        if (end == std::string::npos || !parse_line(line, &tid, &parsed) ||
            (w = by_tid.find(tid)) == by_tid.end() || seen[tid] >= w->second->done.size()) {
            *error = "unexpected line from the library: " + line;
            return false;
        }
        sim_probe &p = run->probes[w->second->done[seen[tid]++]];
        p.outcome = parsed.outcome;
        p.wait = parsed.wait;
        p.line_time = parsed.line_time;
        p.line_subtime = parsed.line_subtime;
        if (p.eval_time != p.second)
            run->late++;
    }
    for (const auto &w : workers.workers()) {
        if (seen[w->tid.load()] != w->done.size()) {
            *error = "the library printed " + std::to_string(seen[w->tid.load()]) + " lines for " +
                     std::to_string(w->done.size()) + " probes of one thread";
            return false;
        }
    }
    return true;
}

// ---- output helpers ----

const char *outcome_name(sim_outcome o) {
    switch (o) {
    case sim_outcome::accepted:
        return "accepted";
    case sim_outcome::held:
        return "held";
    case sim_outcome::rejected:
        return "rejected";
    }
    return "?";
}

std::string parameters(const sim_options &o) {
    char text[128];
    std::snprintf(text, sizeof(text), "P=%d S=%d B=%d L=%d R=%d", o.period, o.slowdown, o.blocking,
                  o.linger, o.rate);
    return text;
}

bool write_file(const std::string &path, const std::string &bytes, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int saved = errno;
    if (f != nullptr && std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        *error = "cannot write " + path + ": " + std::strerror(saved);
    return ok;
}

bool read_file(const std::string &path, std::string *bytes) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buffer[65536];
    size_t n;
    bytes->clear();
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes->append(buffer, n);
    std::fclose(f);
    return true;
}

} // namespace

bool parse_duration(const std::string &text, long long *seconds, std::string *error) {
    if (!parse_span(text, seconds) || *seconds <= 0) {
        *error = "bad duration '" + text + "': expected N, Ns, Nm or Nh, above 0";
        return false;
    }
    return true;
}

bool parse_client(const std::string &text, sim_client *client, std::string *error) {
    *error = "bad client '" + text +
             "': expected ADDRESS:N/[K]UNIT[,START+LENGTH:N/[K]UNIT], UNIT s, m or h, "
             "e.g. 10.0.0.1:20/120s or 10.0.0.2:300/h,10m+2m:1/s";
    sim_client c;
    std::string main_part = text;
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        main_part = text.substr(0, comma);
        c.has_burst = true;
        if (!parse_burst(text.substr(comma + 1), &c.burst))
            return false;
    }
    // The rate follows the last colon, so an IPv6 address keeps its colons.
    size_t colon = main_part.rfind(':');
    if (colon == std::string::npos)
        return false;
    c.address = main_part.substr(0, colon);
    if (!plain_address(c.address) || !parse_rate(main_part.substr(colon + 1), &c.rate))
        return false;
    *client = c;
    error->clear();
    return true;
}

bool make_schedule(const sim_options &options, std::vector<sim_probe> *probes, std::string *error) {
    probes->clear();
    for (size_t c = 0; c < options.clients.size(); c++) {
        const sim_client &client = options.clients[c];
        if (!add_stream(c, 0, options.duration, client.rate, probes, error))
            return false;
        const sim_burst &b = client.burst;
        long long end = std::min(options.duration, b.start + b.length);
        if (client.has_burst && !add_stream(c, b.start, end, b.rate, probes, error))
            return false;
    }
    // Arrival order: by second, then by client; each second's arrivals take
    // its first ticks, the rest stay spare.
    std::stable_sort(probes->begin(), probes->end(), [](const sim_probe &a, const sim_probe &b) {
        return a.second != b.second ? a.second < b.second : a.client < b.client;
    });
    int most = 0;
    for (size_t i = 0; i < probes->size(); i++) {
        bool same = i > 0 && (*probes)[i - 1].second == (*probes)[i].second;
        (*probes)[i].subtick = same ? (*probes)[i - 1].subtick + 1 : 0;
        most = std::max(most, (*probes)[i].subtick + 1);
    }
    if (options.ticks > 0 && options.ticks < 2 * most) {
        *error = "a simulated second has " + std::to_string(most) +
                 " arrivals: --ticks must be at least " + std::to_string(2 * most);
        return false;
    }
    return true;
}

namespace {

int sim_ticks(const sim_options &options, const std::vector<sim_probe> &probes) {
    if (options.ticks > 0)
        return options.ticks;
    int most = 0;
    for (const sim_probe &p : probes)
        most = std::max(most, p.subtick + 1);
    return std::max(10, 2 * most);
}

} // namespace

bool run_simulation(simul_fn simul, const sim_options &options, sim_run *run, std::string *error) {
    *run = sim_run();
    if (!make_schedule(options, &run->probes, error))
        return false;
    run_context ctx;
    ctx.simul = simul;
    ctx.options = &options;
    ctx.ticks = sim_ticks(options, run->probes);
    ctx.probes = &run->probes;
    run->ticks = ctx.ticks;

    stdout_capture capture;
    if (!capture.start(error))
        return false;
    pool workers(&ctx);
    error->clear();
    bool ok = ticker(&ctx, &workers).drive(error);
    workers.stop();
    capture.finish(&run->raw);
    return ok && attribute(workers, run, error);
}

std::string format_summary(const sim_options &options, const sim_run &run) {
    struct tally {
        long long connections = 0, accepted = 0, held = 0, hold_sum = 0, rejected = 0;
        int longest = 0;
    };
    std::vector<tally> t(options.clients.size());
    for (const sim_probe &p : run.probes) {
        tally &c = t[p.client];
        c.connections++;
        c.accepted += p.outcome == sim_outcome::accepted;
        c.rejected += p.outcome == sim_outcome::rejected;
        if (p.outcome == sim_outcome::held) {
            c.held++;
            c.hold_sum += p.wait;
            c.longest = std::max(c.longest, p.wait);
        }
    }
    int width = 6;
    for (const sim_client &c : options.clients)
        width = std::max(width, static_cast<int>(c.address.size()));
    char line[512];
    std::snprintf(line, sizeof(line), "%lld simulated seconds, %d ticks a second, %s\n",
                  options.duration, run.ticks, parameters(options).c_str());
    std::string out = line;
    std::snprintf(line, sizeof(line), "%-*s %11s %9s %6s %10s %13s %9s\n", width, "client",
                  "connections", "accepted", "held", "mean hold", "longest hold", "rejected");
    out += line;
    for (size_t i = 0; i < t.size(); i++) {
        const tally &c = t[i];
        std::string mean = "-", longest = "-";
        if (c.held > 0) {
            char m[32];
            std::snprintf(m, sizeof(m), "%.2f", static_cast<double>(c.hold_sum) / c.held);
            mean = m;
            longest = std::to_string(c.longest);
        }
        std::snprintf(line, sizeof(line), "%-*s %11lld %9lld %6lld %10s %13s %9lld\n", width,
                      options.clients[i].address.c_str(), c.connections, c.accepted, c.held,
                      mean.c_str(), longest.c_str(), c.rejected);
        out += line;
    }
    return out;
}

bool write_csv(const std::string &path, const sim_options &options, const sim_run &run,
               std::string *error) {
    std::string out = "client,time,outcome,wait\n";
    for (const sim_probe &p : run.probes) {
        out += options.clients[p.client].address + "," + std::to_string(p.second) + "," +
               outcome_name(p.outcome) + "," + std::to_string(p.wait) + "\n";
    }
    return write_file(path, out, error);
}

namespace {

// The full path of an executable `name` on $PATH, or "".
std::string find_on_path(const char *name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return "";
        start = colon + 1;
    }
}

// Per client, one block of "minute accepted held rejected" rows; blocks are
// separated by two blank lines, gnuplot's `index`.
std::string plot_data(const sim_options &options, const sim_run &run) {
    long long minutes = (options.duration + 59) / 60;
    std::vector<std::vector<long long>> counts(options.clients.size(),
                                               std::vector<long long>(minutes * 3, 0));
    for (const sim_probe &p : run.probes)
        counts[p.client][p.second / 60 * 3 + static_cast<int>(p.outcome)]++;
    std::string out;
    for (size_t c = 0; c < counts.size(); c++) {
        out += "# " + options.clients[c].address + "\n";
        for (long long m = 0; m < minutes; m++) {
            out += std::to_string(m) + " " + std::to_string(counts[c][m * 3]) + " " +
                   std::to_string(counts[c][m * 3 + 1]) + " " +
                   std::to_string(counts[c][m * 3 + 2]) + "\n";
        }
        out += "\n\n";
    }
    return out;
}

// Stacked boxes per minute: accepted at the bottom, held, then rejected.
std::string plot_script(const sim_options &options, const std::string &terminal,
                        const std::string &dir, const std::string &image) {
    size_t n = options.clients.size();
    long long minutes = (options.duration + 59) / 60;
    std::string s =
        "set terminal " + terminal + " size 960," + std::to_string(120 + 260 * n) + " noenhanced\n";
    s += "set output '" + image + "'\n";
    s += "set multiplot layout " + std::to_string(n) + ",1 title '" + parameters(options) + "'\n";
    s += "set style fill solid 0.85 border -1\nset boxwidth 0.8\n";
    s += "set xlabel 'simulated minute'\nset ylabel 'connections'\n";
    s += "set key outside right top\nset yrange [0:*]\nset offsets 0, 0, graph 0.08, 0\n";
    s += "set xrange [-0.5:" + std::to_string(minutes) + "-0.5]\n";
    for (size_t c = 0; c < n; c++) {
        std::string data = "'" + dir + "/data.txt' index " + std::to_string(c);
        s += "set title '" + options.clients[c].address + "'\n";
        s += "plot " + data +
             " using 1:($2+$3+$4) with boxes lc rgb '#d62728' title 'rejected', \\\n";
        s += "     " + data + " using 1:($2+$3) with boxes lc rgb '#ff7f0e' title 'held', \\\n";
        s += "     " + data + " using 1:2 with boxes lc rgb '#2ca02c' title 'accepted'\n";
    }
    s += "unset multiplot\n";
    return s;
}

bool run_gnuplot(const std::string &gnuplot, const std::string &script, std::string *error) {
    char *argv[] = {const_cast<char *>("gnuplot"), const_cast<char *>(script.c_str()), nullptr};
    pid_t pid;
    std::fflush(stdout);
    int rc = posix_spawn(&pid, gnuplot.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        *error = "cannot run " + gnuplot + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = WIFEXITED(status)
                     ? "gnuplot failed with exit status " + std::to_string(WEXITSTATUS(status))
                     : "gnuplot was killed by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    return true;
}

} // namespace

bool write_plot(const std::string &path, const sim_options &options, const sim_run &run,
                std::string *error) {
    std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : "";
    std::string terminal = ext == ".png" ? "pngcairo" : ext == ".svg" ? "svg" : "";
    if (terminal.empty()) {
        *error = "plot file " + path + " must end in .png or .svg";
        return false;
    }
    std::string gnuplot = find_on_path("gnuplot");
    if (gnuplot.empty()) {
        *error = "gnuplot not found; install gnuplot-nox";
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnmap-plot.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        *error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    // gnuplot draws inside the temporary directory, so no path of the
    // caller's has to be quoted for it; the image is copied out afterwards.
    std::string image = dir + "/plot" + ext, script = dir + "/plot.gp", bytes;
    bool ok = write_file(dir + "/data.txt", plot_data(options, run), error) &&
              write_file(script, plot_script(options, terminal, dir, image), error) &&
              run_gnuplot(gnuplot, script, error);
    if (ok && !read_file(image, &bytes)) {
        *error = "gnuplot wrote no " + image;
        ok = false;
    }
    ok = ok && write_file(path, bytes, error);
    for (const char *name : {"/data.txt", "/plot.gp", "/plot.png", "/plot.svg"})
        ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
    return ok;
}

} // namespace varnmap
