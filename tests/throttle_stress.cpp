// Multi-process stress of one shared throttle context under process death.
//
// Workers (processes of `--threads` threads each) call vnthrottle on one
// shared context for `--addresses` addresses, with parameters that never
// hold or reject, while the parent, about once a second,
//   kill mode: SIGKILLs a random worker and starts a new one in its place;
//   stop mode: SIGSTOPs a random worker for longer than the semaphore's bound
//              and then SIGCONTs it; a stop that landed where the lock cannot
//              tell a stopped holder from a dead one (taken, with no holder
//              recorded) is counted apart.
// Then it checks:
//  1. no call took longer than the bound plus `--margin` seconds (calls of a
//     worker that was itself stopped meanwhile aside);
//  2. for every address that owns its slot, the slot's hits lie between the
//     calls that were evaluated (the callout released a table: a call that
//     failed open, on a time-out or sharing a failed creation's outcome, was
//     not) and those plus the calls in flight at a kill; an address that
//     does not own its slot shares it with the owner (997 slots, 1,000
//     addresses); with `--slots N` (a table of VARN_THROTTLE_SLOTS=N, large
//     enough that no bucket fills), every address owns a slot of its bucket;
//  3. the map file reads back clean through `varnmap throttle show --all`:
//     every slot in use holds one of the addresses hashing there, no hold, no
//     block, and 997 (or N) slots in all;
//  4. the semaphore's value is 1 at the end: a repair never freed a semaphore
//     whose holder was alive (stopped), which would let two holders in;
//  5. in stop mode, no more event lines say a semaphore was released than
//     stops landed where the holding is not recorded.
// Exit status 0 when all hold, 1 with one line per failed check otherwise.
//
//   throttle_stress --varnmap PATH [--mode kill|stop] [--seconds N]
//       [--workers N] [--threads N] [--addresses N] [--bound S] [--margin S]
//       [--interval MS] [--slots N]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "throttle_holder.h"
#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

extern char **environ;

namespace {

enum { _stress_max_addresses = 4096, _stress_max_workers = 16, _stress_max_threads = 64 };
enum { _stress_long_calls = 4096 };

struct options_t {
    std::string varnmap;
    std::string mode = "kill";
    int seconds = 10;
    int workers = 4;
    int threads = 16;
    int addresses = 1000;
    int bound = 1;
    double margin = 2.0;
    int interval_ms = 1000; // between two kills or stops, on average
    int slots = 0;          // VARN_THROTTLE_SLOTS; 0: the 997-slot table
};

struct long_call_t {
    int worker;
    int64_t start_ns, end_ns;
};

// Shared by the parent and every worker, anonymous and MAP_SHARED, so that
// it outlives a killed worker.
struct shared_t {
    std::atomic<bool> stop;
    std::atomic<uint64_t> evaluated[_stress_max_addresses];   // calls that released a table
    std::atomic<uint64_t> failed_open[_stress_max_addresses]; // calls that did not
    std::atomic<uint64_t> at_kill[_stress_max_addresses];     // calls in flight at a kill
    std::atomic<int32_t> inflight[_stress_max_workers][_stress_max_threads]; // address, or -1
    std::atomic<uint64_t> calls;
    std::atomic<int64_t> longest_ns;
    std::atomic<int> nlong;
    long_call_t longs[_stress_long_calls];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

shared_t *_shared = nullptr;
options_t _o;
int _context = 0;
// Stops of the run that landed where the holding is not recorded.
int _unrecorded_stops = 0;
std::string _dir;
thread_local bool _released = false;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string address(int i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

void worker_thread(int worker, int thread) {
    std::mt19937 rng(static_cast<unsigned>(getpid() * 64 + thread));
    std::vector<std::string> args;
    for (int i = 0; i < _o.addresses; i++)
        args.push_back(address(i) + ";P=30;C=" + std::to_string(_context));
    const int64_t limit_ns = static_cast<int64_t>((_o.bound + _o.margin) * 1e9);
    while (!_shared->stop.load()) {
        int i = static_cast<int>(rng() % static_cast<unsigned>(_o.addresses));
        int len = static_cast<int>(args[i].size());
        char res[VARN_RES_SIZE];
        int res_len = 0;
        _shared->inflight[worker][thread].store(i);
        _released = false;
        int64_t t0 = now_ns();
        // Odd workers trace (to /dev/null): their evaluations hold the
        // semaphore while trace lines are written, long enough for kills to
        // land on holders.
        if (worker % 2 == 1)
            vnthrottle_debug(args[i].data(), &len, res, &res_len);
        else
            vnthrottle(args[i].data(), &len, res, &res_len);
        int64_t t1 = now_ns();
        (_released ? _shared->evaluated : _shared->failed_open)[i].fetch_add(1);
        _shared->inflight[worker][thread].store(-1);
        _shared->calls.fetch_add(1);
        int64_t took = t1 - t0;
        int64_t longest = _shared->longest_ns.load();
        while (took > longest && !_shared->longest_ns.compare_exchange_weak(longest, took)) {
        }
        if (took > limit_ns) {
            int n = _shared->nlong.fetch_add(1);
            if (n < _stress_long_calls)
                _shared->longs[n] = {worker, t0, t1};
        }
    }
}

[[noreturn]] void worker_main(int worker) {
    std::vector<std::thread> threads;
    for (int t = 0; t < _o.threads; t++)
        threads.emplace_back(worker_thread, worker, t);
    for (std::thread &t : threads)
        t.join();
    _exit(0);
}

// A worker ends only when the parent sets `stop`: one whose parent died
// (killed by a test runner's timeout, say) would spin for ever, so it is
// killed with its parent.  The parent may die before the request is made,
// hence the second look at the parent's pid.
pid_t start_worker(int worker) {
    for (int t = 0; t < _stress_max_threads; t++)
        _shared->inflight[worker][t].store(-1);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        worker_main(worker);
    }
    return pid;
}

void pause_ms(int ms) {
    int64_t end = now_ns() + int64_t{ms} * 1000000;
    for (int64_t left; (left = end - now_ns()) > 0;)
        poll(nullptr, 0, static_cast<int>(left / 1000000) + 1);
}

struct stop_t {
    int worker;
    int64_t begin_ns, end_ns;
};

// Whether the semaphore is taken by a holding that its record does not show
// (a free claim, no post under way): a holder stopped between the return of
// its wait and its claim, or between freeing its claim and its post.  A
// waiter that times out sees no live holder there and frees the semaphore;
// the holder, continued, must then drop its turn, or hold or post without
// letting a second one in.  Called with the stopped worker frozen: a
// holding of a running worker passes such a point within a few
// instructions, so only one seen in 20 looks counts.
bool holding_unrecorded() {
    static sem_t *sem = SEM_FAILED;
    static throttle_holder_record_t *record = nullptr;
    if (sem == SEM_FAILED) {
        char name[_throttle_sem_name_size];
        _throttle_sem_name(_context, name);
        sem = sem_open(name, 0);
    }
    if (record == nullptr) {
        int fd = -1;
        record = _throttle_holder_map(_context, false, true, &fd);
        if (fd >= 0)
            close(fd);
    }
    if (sem == SEM_FAILED || record == nullptr)
        return false;
    for (int look = 0; look < 20; look++) {
        int value = 1;
        sem_getvalue(sem, &value);
        uint64_t claim = record->claim.load(std::memory_order_relaxed);
        if (value != 0 || _throttle_claim_phase(claim) != _throttle_claim_free ||
            record->posting.load(std::memory_order_relaxed) != 0)
            return false;
        pause_ms(1);
    }
    return true;
}

// The run itself: workers, the killer or stopper, the orderly end.
bool run(std::vector<stop_t> *stops, std::vector<std::string> *failures) {
    std::vector<pid_t> pids;
    for (int w = 0; w < _o.workers; w++)
        pids.push_back(start_worker(w));
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    int64_t end = now_ns() + int64_t{_o.seconds} * 1000000000;
    int kills = 0;
    while (now_ns() < end) {
        pause_ms(_o.interval_ms * 7 / 10 + static_cast<int>(rng() % (_o.interval_ms * 6 / 10 + 1)));
        int w = static_cast<int>(rng() % static_cast<unsigned>(_o.workers));
        if (_o.mode == "kill") {
            kill(pids[w], SIGKILL);
            waitpid(pids[w], nullptr, 0);
            for (int t = 0; t < _o.threads; t++) {
                int32_t i = _shared->inflight[w][t].load();
                if (i >= 0)
                    _shared->at_kill[i].fetch_add(1);
            }
            pids[w] = start_worker(w);
            kills++;
        } else {
            // Longer than the bound and the repair's grace, so that others
            // time out and look at the stopped holder.  A stop that lands
            // where the holding is not recorded is kept too: the repair
            // frees that semaphore, and the run checks that no other repair
            // happens and that the holder, continued, never lets a second
            // one in (the hits, the value at the end).
            int64_t begin = now_ns();
            kill(pids[w], SIGSTOP);
            waitpid(pids[w], nullptr, WUNTRACED);
            if (holding_unrecorded())
                _unrecorded_stops++;
            pause_ms(_o.bound * 1000 + 300 + static_cast<int>(rng() % 500));
            kill(pids[w], SIGCONT);
            stops->push_back({w, begin, now_ns()});
        }
    }
    _shared->stop.store(true);
    // Every call is bounded, so the workers end within a few bounds.
    int64_t deadline = now_ns() + int64_t{_o.bound * 4 + 10} * 1000000000;
    for (int w = 0; w < _o.workers; w++) {
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pids[w], &status, WNOHANG)) == 0 && now_ns() < deadline)
            pause_ms(20);
        if (got == 0) {
            failures->push_back("worker " + std::to_string(w) + " did not end: a call hangs");
            kill(pids[w], SIGKILL);
            waitpid(pids[w], &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failures->push_back("worker " + std::to_string(w) + " ended with status " +
                                std::to_string(status));
        }
    }
    printf("%s run: %d s, %d workers x %d threads, %d addresses, %llu calls, %d %s, longest "
           "call %.3f s (a stopped worker's own included)\n",
           _o.mode.c_str(), _o.seconds, _o.workers, _o.threads, _o.addresses,
           static_cast<unsigned long long>(_shared->calls.load()),
           _o.mode == "kill" ? kills : static_cast<int>(stops->size()),
           _o.mode == "kill" ? "kills" : "stops", _shared->longest_ns.load() / 1e9);
    if (_o.mode == "stop")
        printf("%d stops landed where the holding is not recorded\n", _unrecorded_stops);
    return failures->empty();
}

// A semaphore left taken by the last kill is repaired by the next waiter
// that times out: a few calls from this process settle it.
void settle() {
    std::string arg = "10.255.255.255;P=30;C=" + std::to_string(_context);
    int len = static_cast<int>(arg.size());
    char res[VARN_RES_SIZE];
    int res_len = 0;
    for (int i = 0; i < 3; i++) {
        _released = false;
        vnthrottle(arg.data(), &len, res, &res_len);
        if (_released)
            return;
    }
}

void check_durations(const std::vector<stop_t> &stops, std::vector<std::string> *failures) {
    int n = std::min(_shared->nlong.load(), static_cast<int>(_stress_long_calls));
    int counted = 0;
    double worst = 0;
    for (int k = 0; k < n; k++) {
        const long_call_t &c = _shared->longs[k];
        bool stopped = false;
        for (const stop_t &s : stops)
            stopped =
                stopped || (s.worker == c.worker && c.start_ns < s.end_ns && c.end_ns > s.begin_ns);
        if (stopped)
            continue;
        counted++;
        worst = std::max(worst, (c.end_ns - c.start_ns) / 1e9);
    }
    if (counted > 0) {
        char line[200];
        snprintf(line, sizeof(line),
                 "%d calls took longer than the bound of %d s plus %.1f s (longest %.3f s)",
                 counted, _o.bound, _o.margin, worst);
        failures->push_back(line);
    }
}

struct listed_t {
    std::string ip;
    long long hold, block, hits;
};

// `varnmap throttle show --all` of the context: slot -> its line.
bool show(std::map<int, listed_t> *slots, std::vector<std::string> *failures) {
    std::string tailor = _dir + "/tailor", out = _dir + "/show.out";
    std::ofstream(tailor) << "VARN_TMP=" << _dir << "/\nVARN_EVENT_LOG=" << _dir << "/show.log\n"
                          << "VARN_THROTTLE_SLOTS="
                          << (_o.slots > 0 ? std::to_string(_o.slots) : "") << "\n";
    std::vector<std::string> args = {
        _o.varnmap, "--tailor", tailor, "throttle",  "show",
        "--all",    "--period", "30",   "--context", std::to_string(_context)};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        failures->push_back("varnmap throttle show --all failed (status " + std::to_string(status) +
                            ")");
        return false;
    }
    std::ifstream in(out);
    std::string line, summary;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int slot = 0;
        listed_t l;
        if (fields >> slot >> l.ip >> l.hold >> l.block >> l.hits)
            (*slots)[slot] = l;
        else if (summary.empty())
            summary = line;
    }
    size_t total = _o.slots > 0 ? static_cast<size_t>(_o.slots) : 997;
    std::string want = std::to_string(slots->size()) + (slots->size() == 1 ? " slot" : " slots") +
                       " in use in context " + std::to_string(_context) + ", " +
                       std::to_string(total - slots->size()) + " free";
    if (summary != want)
        failures->push_back("throttle show: summary [" + summary + "], wanted [" + want + "]");
    return true;
}

void check_counts(std::vector<std::string> *failures) {
    std::map<int, listed_t> slots;
    if (!show(&slots, failures))
        return;
    // The addresses that may own each slot: those of its bucket, in the
    // larger table, whose seed its map file's header holds.
    throttle_buckets_header_t header{};
    if (_o.slots > 0) {
        std::ifstream map(_dir + "/.throttle." + std::to_string(_context) + ".slots-" +
                          std::to_string(_o.slots) + ".map");
        map.read(reinterpret_cast<char *>(&header), sizeof(header));
    }
    std::map<int, std::vector<int>> by_slot;
    for (int i = 0; i < _o.addresses; i++) {
        std::string a = address(i);
        if (_o.slots == 0) {
            by_slot[_throttle_hash(a.data(), static_cast<int>(a.size()))].push_back(i);
            continue;
        }
        int first = static_cast<int>(_throttle_bucket_first(&header, a.data(), a.size()));
        for (int w = 0; w < _throttle_bucket_ways; w++)
            by_slot[first + w].push_back(i);
    }
    int owners = 0, bad = 0;
    std::string first;
    for (const auto &kv : slots) {
        const listed_t &l = kv.second;
        int owner = -1;
        for (int i : by_slot[kv.first])
            if (address(i) == l.ip)
                owner = i;
        std::string why;
        if (l.ip == "10.255.255.255")
            continue;
        if (owner < 0)
            why = "slot " + std::to_string(kv.first) + " holds " + l.ip + ", no address of it";
        else if (l.hold != 0 || l.block != 0)
            why = "slot " + std::to_string(kv.first) + " of " + l.ip + " holds or blocks";
        else {
            owners++;
            uint64_t low = _shared->evaluated[owner].load();
            uint64_t high = low + _shared->at_kill[owner].load();
            if (static_cast<uint64_t>(l.hits) < low || static_cast<uint64_t>(l.hits) > high)
                why = l.ip + ": " + std::to_string(l.hits) + " hits, wanted " +
                      std::to_string(low) + " to " + std::to_string(high);
        }
        if (!why.empty() && bad++ == 0)
            first = why;
    }
    // Every address was called; each slot of an address is in use (in the
    // larger table, each address owns a slot).
    for (const auto &kv : by_slot)
        if (_o.slots == 0 && slots.count(kv.first) == 0 && bad++ == 0)
            first = "slot " + std::to_string(kv.first) + " of " + address(kv.second[0]) +
                    " is free after its calls";
    if (_o.slots > 0 && owners != _o.addresses && bad++ == 0)
        first = std::to_string(owners) + " of " + std::to_string(_o.addresses) +
                " addresses own a slot";
    if (bad > 0)
        failures->push_back(std::to_string(bad) + " slots wrong, first: " + first);
    uint64_t failed = 0;
    for (int i = 0; i < _o.addresses; i++)
        failed += _shared->failed_open[i].load();
    printf("%d slots in use, %d owned by an address whose hits were checked; %llu calls failed "
           "open\n",
           static_cast<int>(slots.size()), owners, static_cast<unsigned long long>(failed));
}

void check_semaphore(std::vector<std::string> *failures) {
    char name[_throttle_sem_name_size];
    _throttle_sem_name(_context, name);
    sem_t *sem = sem_open(name, 0);
    int value = -1;
    if (sem != SEM_FAILED) {
        sem_getvalue(sem, &value);
        sem_close(sem);
    }
    if (value != 1)
        failures->push_back("the semaphore's value is " + std::to_string(value) + ", not 1");
}

void check_events(std::vector<std::string> *failures) {
    std::ifstream in(_dir + "/events.log");
    int timeouts = 0, released = 0;
    for (std::string line; std::getline(in, line);) {
        timeouts += line.find("timed out") != std::string::npos;
        released += line.find("released") != std::string::npos;
    }
    printf("event log: %d time-outs, %d repairs\n", timeouts, released);
    if (_o.mode == "stop" && released > _unrecorded_stops)
        failures->push_back(std::to_string(released) + " repairs for " +
                            std::to_string(_unrecorded_stops) +
                            " stops where the holding is not recorded, while no holder died: a "
                            "stopped holder was broken");
}

void cleanup() {
    char name[_throttle_holder_name_size];
    _throttle_sem_name(_context, name);
    sem_unlink(name);
    _throttle_holder_name(_context, name);
    shm_unlink(name);
    std::string cmd = "rm -rf '" + _dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", _dir.c_str());
}

bool parse(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--varnmap")
            _o.varnmap = v;
        else if (k == "--mode")
            _o.mode = v;
        else if (k == "--seconds")
            _o.seconds = atoi(v.c_str());
        else if (k == "--workers")
            _o.workers = atoi(v.c_str());
        else if (k == "--threads")
            _o.threads = atoi(v.c_str());
        else if (k == "--addresses")
            _o.addresses = atoi(v.c_str());
        else if (k == "--bound")
            _o.bound = atoi(v.c_str());
        else if (k == "--margin")
            _o.margin = atof(v.c_str());
        else if (k == "--interval")
            _o.interval_ms = atoi(v.c_str());
        else if (k == "--slots")
            _o.slots = atoi(v.c_str());
        else
            return false;
    }
    return (argc % 2) == 1 && !_o.varnmap.empty() && (_o.mode == "kill" || _o.mode == "stop") &&
           _o.workers >= 1 && _o.workers <= _stress_max_workers && _o.threads >= 1 &&
           _o.threads <= _stress_max_threads && _o.addresses >= 1 &&
           _o.addresses <= _stress_max_addresses && _o.bound >= 1 && _o.seconds >= 1 &&
           _o.interval_ms >= 10 &&
           (_o.slots == 0 || (_o.slots >= _throttle_slots_min && _o.slots <= _throttle_slots_max &&
                              (_o.slots & (_o.slots - 1)) == 0));
}

} // namespace

// Linked with --wrap of _throttle_release_table (its C++ name): a callout
// releases a table exactly when it evaluated the call, so each call learns
// whether it was counted.
extern "C" void __real__Z23_throttle_release_tableP16throttle_table_ti(throttle_table_t *, int);
extern "C" void __wrap__Z23_throttle_release_tableP16throttle_table_ti(throttle_table_t *table,
                                                                       int shared) {
    _released = true;
    __real__Z23_throttle_release_tableP16throttle_table_ti(table, shared);
}

int main(int argc, char **argv) {
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: throttle_stress --varnmap PATH [--mode kill|stop] [--seconds N] "
                        "[--workers N] [--threads N] [--addresses N] [--bound S] [--margin S] "
                        "[--interval MS] [--slots N]\n");
        return 2;
    }
    char tmpl[] = "/tmp/throttle_stress.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 2;
    _dir = tmpl;
    _context = 50000000 + (static_cast<int>(getpid()) % 1000000) * 8 + 2;
    varnhost::set_tailor("VARN_TMP", _dir + "/");
    varnhost::set_tailor("VARN_EVENT_LOG", _dir + "/events.log");
    varnhost::set_tailor("VARN_TRACE_LOG", "/dev/null");
    if (_o.slots > 0)
        varnhost::set_tailor("VARN_THROTTLE_SLOTS", std::to_string(_o.slots));
    _throttle_lock_bound.store(_o.bound);
    void *p =
        mmap(nullptr, sizeof(shared_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return 2;
    _shared = new (p) shared_t();

    std::vector<stop_t> stops;
    std::vector<std::string> failures;
    run(&stops, &failures);
    settle();
    check_durations(stops, &failures);
    check_counts(&failures);
    check_semaphore(&failures);
    check_events(&failures);
    cleanup();
    for (const std::string &f : failures)
        printf("FAILED: %s\n", f.c_str());
    if (failures.empty())
        printf("all checks passed\n");
    return failures.empty() ? 0 : 1;
}
