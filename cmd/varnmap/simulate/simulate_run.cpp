// The run engine: a schedule (simulate_schedule.cpp) run through the
// library's throttle_simul on the simulated clock.
//
// Threads and the clock: a held probe waits inside the library until other
// calls move the simulated clock to its release point, so the calling
// thread is the ticker: it makes every tick that no probe makes (do_probe 0)
// and hands each probe to a worker thread of its own.  A worker is started
// whenever none is idle, so any number of probes can be held at once and the
// ticker never waits for a held one: the clock always moves.  The ticker and
// its workers share one processor for the run, so that handing the processor
// from the ticker to the worker it just signalled is a switch on one
// processor and not a wake-up across processors.
//
// The hold contract: the library holds a simulated probe in a loop that
// reads the simulated clock and, while the release point is not reached,
// waits in poll() on no descriptors for 20 ms of real time; a signal ends
// that wait early and the loop reads the clock again.  The engine depends on
// exactly this: a held worker shows as a thread blocked in poll() on no
// descriptors (/proc/self/task/TID/syscall), and SIGURG makes it read the
// clock now.  The library states the same contract at its hold.  Every wait
// of the engine on a worker has a deadline (options.hold_bound_ms of real
// time): a probe that neither returns nor shows as held, or a woken hold
// that neither ends nor goes back to its poll, fails the run with a message
// that names the contract, instead of hanging the command.
//
// Order: the ticker counts the clock itself (its own ticks plus the calls
// that returned, each of which ticked once) and dispatches a probe when the
// clock reaches the probe's tick.  It then waits until that probe is done or
// held, so the evaluations happen one by one, in arrival order.
//
// Releases: the library's wait looks at the clock only every 20 ms of real
// time, far slower than the ticker runs.  Instead, whenever the clock
// reaches a tick with a held probe's subtime (where its hold may end), the
// ticker signals that worker and waits until it has either ended its hold
// or gone back to its poll, one worker at a time in evaluation order.  So
// each hold ends exactly at its release point and a run is the same from one
// time to the next.  Held workers wait in one list per subtime, so a tick
// looks only at the holds that may end on it.  Where /proc cannot be read,
// a probe that has not returned within a grace period is taken as held and
// holds end when their threads notice; arrivals are packed at the start of
// their second with as many spare ticks as arrivals, which absorbs the stray
// ticks.
//
// Attribution: the library prints one line per probe, tagged with the
// kernel thread id.  Standard output goes to a temporary file for the run;
// each worker knows its thread id and the probes it ran, in order, so the
// lines of one thread id belong to that worker's probes in that order.
//
// Ownership: the engine's records live for the run; a worker that is still
// inside the library when a failed run gives up on it is detached, and its
// record and the run's context are then left allocated for the life of the
// process (the command exits on the failure).
#include "simulate/simulate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace varnmap {

namespace {

using steady = std::chrono::steady_clock;

// Without /proc, a probe that has not returned after this long is held.
constexpr auto hold_grace = std::chrono::milliseconds(50);

// ---- the hold contract ----

// The signal that makes a held worker look at the clock now: it ends the
// worker's poll() early (poll is never restarted), the library's wait then
// reads the clock, and either releases the probe or polls again.
const int wake_signal = SIGURG;

// Reads, through `fd` (kept open on /proc/self/task/TID/syscall), whether
// the thread is blocked in poll() on no descriptors: 1 when it is, 0 when
// it is elsewhere, -1 when the kernel will not say.
int blocked_in_hold(int fd) {
    if (fd < 0)
        return -1;
    char text[256];
    ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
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

int open_task_syscall(int tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", tid);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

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

// ---- workers ----

struct run_context {
    simul_fn simul = nullptr;
    const sim_options *options = nullptr;
    int ticks = 0;
    std::vector<sim_probe> *probes = nullptr;
    std::atomic<long long> returned{0}; // worker calls that returned, each after its tick
    bool pinned = false;                // workers join the ticker's processor
    cpu_set_t cpu;                      // that processor, when pinned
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
    int proc_fd = -1;        // ticker only: the thread's /proc syscall file
    int release_subtime = 0; // ticker only: the subtime its hold may end at
    ~worker() {
        if (proc_fd >= 0)
            ::close(proc_fd);
    }
};

void probe_once(run_context *ctx, size_t index) {
    const sim_options &o = *ctx->options;
    const sim_probe &p = (*ctx->probes)[index];
    ctx->simul(o.clients[p.client].address.c_str(), o.period, o.slowdown, o.blocking, o.linger,
               o.rate, ctx->ticks, 1);
}

void worker_loop(std::shared_ptr<run_context> ctx, worker *w) {
    // The ticker waits for the handler to run: the signal must get through
    // even if the process that started the run blocks it.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    if (ctx->pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(ctx->cpu), &ctx->cpu);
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
        probe_once(ctx.get(), index);
        w->done.push_back(index);
        // The count first: a ticker that sees the worker idle sees its tick.
        ctx->returned.fetch_add(1);
        w->busy.store(false);
    }
}

// The workers of a run.  Only the ticker calls it; a worker is idle when it
// is in `idle_`, else it runs or holds a probe.
class pool {
  public:
    explicit pool(std::shared_ptr<run_context> ctx) : ctx_(std::move(ctx)) {}
    ~pool() { stop(); }

    // An idle worker, started if need be; null if no thread can be started.
    worker *take() {
        if (!idle_.empty()) {
            worker *w = idle_.back();
            idle_.pop_back();
            return w;
        }
        return start();
    }
    void give_back(worker *w) { idle_.push_back(w); }

    // Joins every worker; one still busy after the bound is detached and
    // left allocated, as is the run's context it uses.
    void stop() {
        for (auto &w : workers_) {
            {
                std::lock_guard<std::mutex> lock(w->mutex);
                w->stop = true;
            }
            w->cv.notify_one();
            if (!w->thread.joinable())
                continue;
            if (w->busy.load()) {
                w->thread.detach();
                abandoned().push_back(w.release());
                continue;
            }
            w->thread.join();
        }
        workers_.erase(std::remove(workers_.begin(), workers_.end(), nullptr), workers_.end());
    }

    const std::vector<std::unique_ptr<worker>> &workers() const { return workers_; }

  private:
    // Kept reachable, so that a leak checker does not report them.
    static std::vector<worker *> &abandoned() {
        static auto *list = new std::vector<worker *>;
        return *list;
    }

    worker *start() {
        auto w = std::make_unique<worker>();
        try {
            w->thread = std::thread(worker_loop, ctx_, w.get());
        } catch (const std::exception &) {
            return nullptr;
        }
        while (w->tid.load() == 0)
            sched_yield();
        w->proc_fd = open_task_syscall(w->tid.load());
        workers_.push_back(std::move(w));
        return workers_.back().get();
    }

    std::shared_ptr<run_context> ctx_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<worker *> idle_;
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

// Shares the calling thread's processor with the workers for the run, and
// gives the thread its processors back at the end.
class one_processor {
  public:
    explicit one_processor(run_context *ctx) {
        int cpu = sched_getcpu();
        if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) != 0)
            return;
        CPU_ZERO(&ctx->cpu);
        CPU_SET(cpu, &ctx->cpu);
        ctx->pinned = pthread_setaffinity_np(pthread_self(), sizeof(ctx->cpu), &ctx->cpu) == 0;
        restore_ = ctx->pinned;
    }
    ~one_processor() {
        if (restore_)
            pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    }

  private:
    cpu_set_t saved_;
    bool restore_ = false;
};

// ---- the ticker ----

// Makes the ticks no probe makes, dispatches each probe on its tick and ends
// holds exactly when the clock reaches their release points.
class ticker {
  public:
    ticker(run_context *ctx, pool *workers)
        : ctx_(ctx), workers_(workers), held_(static_cast<size_t>(ctx->ticks)) {
        int self = open_task_syscall(static_cast<int>(syscall(SYS_gettid)));
        exact_ = ctx->options->use_proc && blocked_in_hold(self) >= 0;
        if (self >= 0)
            ::close(self);
    }

    bool drive(std::string *error);
    // After a failure: ticks until every hold has ended or the bound passed.
    void drain_after_failure();

  private:
    long long clock() const { return ticks_made_ + ctx_->returned.load(); }
    void tick();
    bool settle(worker *w, size_t index, bool *held, std::string *error);
    bool wake(worker *w, std::string *error);
    bool release_due(std::string *error);
    bool drain(std::string *error);
    void report_progress();
    std::string contract() const;

    run_context *ctx_;
    pool *workers_;
    bool exact_ = false;
    long long ticks_made_ = 0;
    long long checked_ = 0; // every hold due at or before this tick has ended
    size_t held_count_ = 0;
    long long reported_second_ = -1;
    // Held workers by the subtime their hold may end at, in evaluation order.
    std::vector<std::vector<worker *>> held_;
};

void ticker::tick() {
    const sim_options &o = *ctx_->options;
    const char *arg = o.clients.empty() ? "" : o.clients[0].address.c_str();
    ctx_->simul(arg, o.period, o.slowdown, o.blocking, o.linger, o.rate, ctx_->ticks, 0);
    ticks_made_++;
}

std::string ticker::contract() const {
    return "; a held probe must wait in poll() on no descriptors and read the clock again on "
           "SIGURG (raise the bound if the machine is only slow)";
}

// Waits until the worker's probe has returned (*held false) or is held
// (*held true), so that its evaluation is over.  Without /proc a probe that
// has not returned within the grace period counts as held.  False with
// *error set when neither is seen within the bound.
bool ticker::settle(worker *w, size_t index, bool *held, std::string *error) {
    auto since = steady::now();
    auto bound = std::chrono::milliseconds(ctx_->options->hold_bound_ms);
    for (unsigned spin = 0; w->busy.load(); spin++) {
        // On the shared processor one yield usually lets the worker run its
        // evaluation to its end or to its hold.
        sched_yield();
        if (!w->busy.load())
            break;
        if (exact_ && blocked_in_hold(w->proc_fd) == 1) {
            *held = true;
            return true;
        }
        if (spin % 16 != 15)
            continue;
        auto waited = steady::now() - since;
        if (!exact_ && waited > hold_grace) {
            *held = true;
            return true;
        }
        if (exact_ && waited > bound) {
            *error = "arrival " + std::to_string(index + 1) + " neither returned nor was seen " +
                     "held within " + std::to_string(ctx_->options->hold_bound_ms) + " ms" +
                     contract();
            return false;
        }
    }
    *held = false;
    return true;
}

// Makes a held worker look at the clock, and waits until it has either
// ended its hold (returned, its tick made) or gone back to its poll.
bool ticker::wake(worker *w, std::string *error) {
    auto since = steady::now();
    auto bound = std::chrono::milliseconds(ctx_->options->hold_bound_ms);
    unsigned before = w->wakes.load();
    pthread_kill(w->thread.native_handle(), wake_signal);
    // The handler runs after the interrupted poll() ended, so a poll() seen
    // from then on is the one the library entered after reading the clock.
    for (unsigned spin = 0; w->busy.load(); spin++) {
        if (w->wakes.load() != before && blocked_in_hold(w->proc_fd) == 1)
            return true;
        if (spin % 64 == 63 && steady::now() - since > bound) {
            *error = "a held probe neither ended nor went back to its hold within " +
                     std::to_string(ctx_->options->hold_bound_ms) + " ms of SIGURG" + contract();
            return false;
        }
        sched_yield();
    }
    return true;
}

// Ends, one at a time and in evaluation order, every hold whose release
// point the clock has reached.  Each ended hold ticks, which may make more
// holds due; so this runs tick by tick until the clock stands still.
bool ticker::release_due(std::string *error) {
    while (checked_ < clock()) {
        long long at = ++checked_;
        std::vector<worker *> &due = held_[static_cast<size_t>(at % ctx_->ticks)];
        size_t kept = 0;
        for (worker *w : due) {
            if (exact_ && w->busy.load() && !wake(w, error))
                return false;
            if (w->busy.load()) {
                due[kept++] = w;
                continue;
            }
            workers_->give_back(w);
            held_count_--;
        }
        due.resize(kept);
    }
    return true;
}

void ticker::report_progress() {
    long long second = clock() / ctx_->ticks;
    if (second == reported_second_ || !ctx_->options->progress)
        return;
    reported_second_ = second;
    ctx_->options->progress(second);
}

bool ticker::drive(std::string *error) {
    install_wake_handler();
    std::vector<sim_probe> &probes = *ctx_->probes;
    for (size_t i = 0; i < probes.size();) {
        if (!release_due(error))
            return false;
        report_progress();
        long long at = probes[i].second * ctx_->ticks + probes[i].subtick;
        long long now = clock();
        if (now < at) {
            tick();
            continue;
        }
        worker *w = workers_->take();
        if (w == nullptr) {
            *error = "cannot start a worker thread for arrival " + std::to_string(i + 1);
            return false;
        }
        probes[i].eval_time = now / ctx_->ticks;
        probes[i].eval_subtime = static_cast<int>(now % ctx_->ticks);
        dispatch(w, i);
        bool held = false;
        if (!settle(w, i, &held, error))
            return false;
        if (held) {
            w->release_subtime = probes[i].eval_subtime;
            held_[static_cast<size_t>(w->release_subtime)].push_back(w);
            held_count_++;
        } else {
            workers_->give_back(w);
        }
        i++;
    }
    return drain(error);
}

// Ticks until every hold has ended.  Without /proc nothing wakes a hold:
// the clock races ahead and each hold ends when its thread notices, so a
// bound without any hold ending means a hold that the clock cannot end.
bool ticker::drain(std::string *error) {
    auto bound = std::chrono::milliseconds(ctx_->options->hold_bound_ms);
    auto since = steady::now();
    size_t held = held_count_;
    for (unsigned spin = 0;; spin++) {
        if (!release_due(error))
            return false;
        report_progress();
        if (held_count_ == 0)
            return true;
        if (held_count_ != held) {
            held = held_count_;
            since = steady::now();
        }
        if (!exact_ && spin % 1024 == 1023 && steady::now() - since > bound) {
            *error = std::to_string(held_count_) + " held probes did not end within " +
                     std::to_string(ctx_->options->hold_bound_ms) + " ms of ticking" + contract();
            return false;
        }
        tick();
        if (!exact_)
            sched_yield();
    }
}

void ticker::drain_after_failure() {
    // A second more than the bound, so that a worker that is only slow
    // comes back and is joined rather than abandoned.
    auto until = steady::now() + std::chrono::milliseconds(ctx_->options->hold_bound_ms + 1000);
    for (;;) {
        bool busy = false;
        for (const auto &w : workers_->workers())
            busy = busy || w->busy.load();
        if (!busy || steady::now() > until)
            return;
        tick();
        sched_yield();
    }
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

// ---- attribution ----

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

} // namespace

bool run_simulation(simul_fn simul, const sim_options &options, sim_run *run, std::string *error) {
    *run = sim_run();
    if (!make_schedule(options, &run->probes, error))
        return false;
    auto ctx = std::make_shared<run_context>();
    ctx->simul = simul;
    ctx->options = &options;
    ctx->ticks = sim_ticks(options, run->probes);
    ctx->probes = &run->probes;
    run->ticks = ctx->ticks;

    stdout_capture capture;
    if (!capture.start(error))
        return false;
    one_processor pin(ctx.get());
    pool workers(ctx);
    error->clear();
    ticker engine(ctx.get(), &workers);
    bool ok = engine.drive(error);
    if (!ok)
        engine.drain_after_failure();
    workers.stop();
    capture.finish(&run->raw);
    return ok && attribute(workers, run, error);
}

} // namespace varnmap
