// explain for the throttle routines.  The library is the only one that
// parses an argument and evaluates a slot; the command learns what it did
// from its trace (the traced callouts, recorded by the stand-in host), and
// reads the slot before and after through throttle_inspect.h.  The steps
// of the sample arithmetic are worded with the functions of throttle_map.h
// that the evaluation itself uses.
//
// Three calls, each in a process that can afford it:
//  1. the argument is parsed by a private traced call in a child process
//     (a fresh private table, so nothing is held and nothing outlives it),
//     which tells the parameters and the context before anything is read;
//  2. the real call, in this process, traced, as `call` makes it (a hold
//     holds); or, with --dry-run, the call in a child process on a copy of
//     the table in a directory of its own, which ends as soon as the trace
//     says it would hold;
//  3. the slot read again (the copy, for a dry run).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "call.h"
#include "explain.h"
#include "throttle/throttle_inspect.h"
#include "throttle_map.h"
#include "varn_host.h"
#include "varn_stand_in.h"

namespace varnmap {

namespace {

// What the throttle trace of one call says.
struct ThrottleTrace {
    bool parsed = false; // the parameter line: an address was found
    std::string ip;
    int linger = 0, period = 0, rate = 0, slowdown = 0, blocking = 0;
    bool has_context = false;
    int context = -1;
    bool evaluated = false, on_redis = false;
    int32_t sample = 0;
    long long now = 0;
    std::string stored_ip; // the slot's owner before, as traced
    int32_t wait = 0, hits = 0, last = 0;
    std::string step;      // "new", "same", "later"
    bool rejected = false; // the act
    int hold = 0, capped_from = 0;
    std::vector<std::string> other;
};

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads the lines of one traced call; the address is the text before the
// marker of each line, taken from its last occurrence.
ThrottleTrace read_throttle_trace(const std::vector<std::string> &traced) {
    ThrottleTrace t;
    for (std::string line : traced) {
        // Each trace line starts "throttle p=PID t=TID ".
        size_t tid = line.rfind("throttle p=", 0) == 0 ? line.find(" t=") : std::string::npos;
        size_t text = tid == std::string::npos ? std::string::npos : line.find(' ', tid + 3);
        if (text != std::string::npos)
            line.erase(0, text + 1);
        size_t at;
        long long ll;
        int a, b, c, d, e;
        if ((at = line.rfind(": L=")) != std::string::npos &&
            sscanf(line.c_str() + at, ": L=%d, P=%d, R=%d, S=%d, B=%d", &a, &b, &c, &d, &e) == 5) {
            t.parsed = true;
            t.ip = line.substr(0, at);
            t.linger = a, t.period = b, t.rate = c, t.slowdown = d, t.blocking = e;
        } else if (sscanf(line.c_str(), "Creating new table for context %d", &a) == 1 ||
                   sscanf(line.c_str(), "table for context %d exists.", &a) == 1) {
            t.has_context = true;
            t.context = a;
        } else if ((at = line.rfind(": wait time = ")) != std::string::npos &&
                   sscanf(line.c_str() + at,
                          ": wait time = %d, current hits = %d, last recorded = %d", &a, &b,
                          &c) == 3) {
            t.stored_ip = line.substr(0, at);
            t.wait = a, t.hits = b, t.last = c;
        } else if ((at = line.find(" starting evaluation")) != std::string::npos &&
                   (at = line.rfind(": ", at)) != std::string::npos &&
                   sscanf(line.c_str() + at, ": %d starting evaluation", &a) == 1) {
            t.evaluated = true;
            t.sample = a;
            t.on_redis = line.find(" on Redis ") != std::string::npos;
            size_t eq = line.rfind("= ");
            t.now =
                eq != std::string::npos && sscanf(line.c_str() + eq, "= %lld", &ll) == 1 ? ll : 0;
        } else if (ends_with(line, ": new IP address for this slot") ||
                   ends_with(line, ": new key")) {
            t.step = "new";
        } else if (ends_with(line, " hits in current sample")) {
            t.step = "same";
        } else if (ends_with(line, " hits in previous sample")) {
            t.step = "later";
        } else if (ends_with(line, ": Rejecting connection")) {
            t.rejected = true;
        } else if ((at = line.rfind(": Holding connection for ")) != std::string::npos) {
            t.hold = atoi(line.c_str() + at + 25);
        } else if ((at = line.rfind(": hold of ")) != std::string::npos &&
                   sscanf(line.c_str() + at, ": hold of %d", &a) == 1) {
            t.capped_from = a;
        } else if (line.find(": blocking status = ") == std::string::npos &&
                   line.find(": updating counters - ") == std::string::npos &&
                   !ends_with(line, ": accepting connection with no wait") &&
                   line.rfind("Mapping context ", 0) != 0 && line.rfind("Extending ", 0) != 0) {
            t.other.push_back(line);
        }
    }
    return t;
}

// The recorded trace lines, one a line, for a parent to read.
std::string trace_text() {
    std::string out;
    for (const std::string &line : varnhost::recorded_texts(varnhost::Log::trace)) {
        for (char ch : line)
            out += ch == '\n' ? '?' : ch;
        out += '\n';
    }
    return out;
}

void write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// How long a child may take to report, in milliseconds.  The parse cannot
// block; a dry run reports when its hold begins, by the trace's "Holding
// connection for" line, which this command and the library share as an
// unwritten contract: if its words change, the deadline ends the wait
// loudly instead of waiting out the hold.
constexpr int child_deadline_ms = 20000;

// A child's report: its trace, sent once, whether the call returned or
// its hold began.
struct ChildReport {
    int fd;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// In the child: once the trace says a hold began, the evaluation is over
// and its slot written; the report goes out and the child ends, unheld.
void *watch_hold(void *arg) {
    ChildReport *r = static_cast<ChildReport *>(arg);
    for (int i = 0; i < child_deadline_ms; i++) {
        for (const std::string &line : varnhost::recorded_texts(varnhost::Log::trace)) {
            if (line.find(": Holding connection for ") == std::string::npos)
                continue;
            pthread_mutex_lock(&r->mutex);
            write_all(r->fd, trace_text());
            _exit(0);
        }
        poll(nullptr, 0, 1);
    }
    return nullptr;
}

// In the child: calls `fn` traced, with VARN_TMP `tmp` when not empty
// (and Redis off), and reports its trace on `fd`.
[[noreturn]] void run_traced(varn_callout_fn fn, const std::string &argument,
                             const std::string &tmp, int fd) {
    if (!tmp.empty()) {
        varnhost::set_tailor("VARN_TMP", tmp);
        varnhost::unset_tailor("VARN_THROTTLE_REDIS");
    }
    varnhost::record(true);
    ChildReport report{fd};
    pthread_t watcher;
    pthread_create(&watcher, nullptr, watch_hold, &report);
    int len = static_cast<int>(argument.size());
    char res[VARN_RES_SIZE];
    int res_len = 0;
    fn(argument.data(), &len, res, &res_len);
    pthread_mutex_lock(&report.mutex);
    write_all(fd, trace_text());
    _exit(0);
}

// Reads a child's report until it ends or the deadline passes (the child
// is then killed); false on the deadline.
bool read_report(pid_t pid, int fd, std::string *text) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool done = false;
    for (char buf[4096]; !done;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (spent >= child_deadline_ms ||
            poll(&pfd, 1, static_cast<int>(child_deadline_ms - spent)) == 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        done = n <= 0;
        if (n > 0)
            text->append(buf, static_cast<size_t>(n));
    }
    if (!done)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return done;
}

// Calls `routine` with `argument` in a child process (see run_traced) and
// gives its trace lines; false when the child could not report in time.
bool traced_in_child(Session &s, const char *routine, const std::string &argument,
                     const std::string &tmp, std::vector<std::string> *lines) {
    auto fn = reinterpret_cast<varn_callout_fn>(s.symbol(routine));
    int fds[2];
    if (fn == nullptr || pipe(fds) != 0)
        return false;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_traced(fn, argument, tmp, fds[1]);
    }
    close(fds[1]);
    std::string text;
    bool reported = pid > 0 && read_report(pid, fds[0], &text);
    close(fds[0]);
    lines->clear();
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines->push_back(text.substr(pos, end - pos));
    return reported;
}

std::string slot_text(const throttle_t &slot, int32_t now) {
    std::string ip(slot.ip, strnlen(slot.ip, sizeof(slot.ip)));
    if (ip.empty())
        return "free";
    int32_t gap = _throttle_sample_diff(now, slot.sample);
    std::string when = gap == 0   ? "this sample"
                       : gap == 1 ? "the sample before"
                       : gap > 0  ? std::to_string(gap) + " samples ago"
                                  : "a later sample";
    return echo(ip) + ", hold " + std::to_string(slot.wait_time) + ", block " +
           std::to_string(slot.block) + ", hits " + std::to_string(slot.hits) + ", sample " +
           std::to_string(slot.sample) + " (" + when + ")";
}

std::string number(long long n) {
    return std::to_string(n);
}

// The steps of the evaluation of `before` as the library takes them, worded.
void print_steps(const ThrottleTrace &t, const throttle_t &before, int p) {
    std::string key = throttle_slot_key(t.ip);
    int32_t now = t.sample;
    if (t.step == "new" || (t.step.empty() && key != before.ip)) {
        bool busy = before.wait_time > 0 || (before.hits > 0 && before.sample == now);
        if (t.step.empty() || busy) {
            std::printf("the slot belongs to %s, still active (%s): the connection is accepted "
                        "and not counted\n",
                        echo(t.stored_ip).c_str(),
                        before.wait_time > 0 ? "its hold time is above 0"
                                             : "it connected this sample");
            return;
        }
        std::printf("the slot is %s: the address takes it over with hits 1, hold 0, block 0\n",
                    before.ip[0] == '\0' ? "free" : "idle (its owner has no hold and no hits now)");
        return;
    }
    int64_t hits = before.hits < 0 ? 0 : before.hits;
    if (t.step == "same") {
        std::printf("same address, same sample: hits %s + 1 = %s\n", number(hits).c_str(),
                    number(hits + 1).c_str());
        if (t.blocking > 0) {
            int64_t limit = _throttle_block_limit(t.blocking, p);
            std::printf("blocking limit: B x 2^P / 3600 = %d x %lld / 3600 = %s a sample; block = "
                        "hits - limit = %s - %s = %s\n",
                        t.blocking, 1LL << p, number(limit).c_str(), number(hits + 1).c_str(),
                        number(limit).c_str(), number(hits + 1 - limit).c_str());
        } else {
            std::printf("B=%d: no blocking limit; block stays %d\n", t.blocking, before.block);
        }
        std::printf("the hold time stays %d, as for every connection of a sample\n",
                    before.wait_time);
        return;
    }
    int32_t gap = _throttle_sample_diff(now, before.sample);
    std::printf("same address, %d samples later: its last sample had %s hits\n", gap,
                number(hits).c_str());
    int64_t wait = before.wait_time < 0 ? 0 : before.wait_time;
    if (t.linger >= 0) {
        int64_t decay = _throttle_decay(t.linger, gap, p);
        int64_t left = decay >= wait ? 0 : wait - decay;
        std::printf("decay: L x gap x 2^P / 3600 = %d x %d x %lld / 3600 = %s; hold %s - %s = %s\n",
                    t.linger, gap, 1LL << p, number(decay).c_str(), number(wait).c_str(),
                    number(decay).c_str(), number(left).c_str());
        wait = left;
    } else {
        std::printf("L=%d: the hold time is cleared at each new sample: hold 0\n", t.linger);
        wait = 0;
    }
    if (t.rate > 0) {
        int64_t excess = _throttle_excess(hits, p, t.slowdown);
        std::printf("growth: hourly rate hits x 3600 / 2^P = %s x 3600 / %lld = %s, %s S=%d by "
                    "%s",
                    number(hits).c_str(), 1LL << p, number(excess + t.slowdown).c_str(),
                    excess > 0 ? "above" : "not above", t.slowdown,
                    number(excess > 0 ? excess : -excess).c_str());
        if (excess > 0)
            std::printf("; %s / R=%d = %s s added: hold %s\n", number(excess).c_str(), t.rate,
                        number(excess / t.rate).c_str(), number(wait + excess / t.rate).c_str());
        else
            std::printf(": nothing added\n");
    } else {
        std::printf("R=%d: no hold time accrues\n", t.rate);
    }
    std::printf("hits 1 (this connection), block 0\n");
}

void print_decision(const ThrottleTrace &t) {
    if (t.rejected)
        std::printf("decision: reject (block above 0): the answer is -1 $$N\n");
    else if (t.hold > 0 && t.capped_from > 0)
        std::printf("decision: hold %d s (the hold time %d, capped): the answer is 0 after it\n",
                    t.hold, t.capped_from);
    else if (t.hold > 0)
        std::printf("decision: hold %d s (the hold time is above 0): the answer is 0 after it\n",
                    t.hold);
    else
        std::printf("decision: accept at once (no block, no hold time): the answer is 0\n");
}

// The slot the call evaluated: the one that changed and holds the
// address now; else (a busy slot, left as it was) the one holding the
// owner the trace names.
int evaluated_slot(const ThrottleTrace &t, const std::vector<throttle_t> &before,
                   const std::vector<throttle_t> &after) {
    std::string key = throttle_slot_key(t.ip);
    int changed = -1;
    for (size_t i = 0; i < before.size() && i < after.size(); i++) {
        if (memcmp(&before[i], &after[i], sizeof(throttle_t)) == 0)
            continue;
        if (key == std::string(after[i].ip, strnlen(after[i].ip, sizeof(after[i].ip))))
            return static_cast<int>(i);
        changed = static_cast<int>(i);
    }
    for (size_t i = 0; changed < 0 && i < before.size(); i++) {
        const throttle_t &s = before[i];
        if (t.stored_ip == std::string(s.ip, strnlen(s.ip, sizeof(s.ip))) &&
            s.wait_time == t.wait && s.hits == t.hits && s.sample == t.last)
            return static_cast<int>(i);
    }
    return changed;
}

const char *traced_routine(const std::string &routine) {
    bool shared = routine == "vnthrottle" || routine == "vnthrottle_debug";
    return shared ? "vnthrottle_debug" : "vnthrottle_private_debug";
}

bool read_or_empty(const std::string &tmp, int context, std::vector<throttle_t> *slots,
                   std::string *note) {
    std::string err;
    if (throttle_read_table(tmp, context, slots, &err))
        return true;
    slots->assign(_throttle_hash_size, throttle_t{});
    *note = err;
    return false;
}

// One explanation: the call, what was read around it and what it traced.
struct Explanation {
    std::string routine, argument;
    bool dry_run = false, shared = false;
    ThrottleTrace parse, t; // the argument's parse; the call
    std::string dir, map;   // VARN_TMP and the map file of the context
    std::vector<throttle_t> before, after;
    bool table = false; // `before` was read from the map file
    std::string note;   // why it could not be
    std::string answer;
    bool reported = true; // the dry run's child reported in time
};

// The call, made here as `call` makes it (traced), and the table read
// again after it.
void call_for_real(Session &s, Explanation *e) {
    auto fn = reinterpret_cast<varn_callout_fn>(s.symbol(traced_routine(e->routine)));
    varnhost::record(true);
    e->answer = invoke(fn, e->argument);
    varnhost::record(false);
    e->t = read_throttle_trace(varnhost::recorded_texts(varnhost::Log::trace));
    // The call's notices (a hold, a rejection) reach the event log as any
    // call's do; only its trace is the explanation's.
    for (const varnhost::Line &line : varnhost::recorded())
        if (line.log == varnhost::Log::event)
            qelog(nullptr, line.level, "%s", line.text.c_str());
    if (e->shared && !e->dir.empty())
        read_or_empty(e->dir, e->parse.context, &e->after, &e->note);
}

// The call made in a child on a copy of the table in a directory of the
// command's own, removed afterwards; with no table to copy, a private
// table is the same empty one.
void call_on_copy(Session &s, Explanation *e) {
    char scratch[] = "/tmp/varnmap-explain-XXXXXX";
    std::string dir = e->table && mkdtemp(scratch) != nullptr ? std::string(scratch) + "/" : "";
    std::string copy = dir.empty() ? "" : throttle_map_name(dir, e->parse.context);
    FILE *f = copy.empty() ? nullptr : std::fopen(copy.c_str(), "we");
    bool written = f != nullptr && std::fwrite(e->before.data(), sizeof(throttle_t),
                                               e->before.size(), f) == e->before.size();
    if (f != nullptr && std::fclose(f) != 0)
        written = false;
    std::vector<std::string> lines;
    e->reported = traced_in_child(s, written ? "vnthrottle_debug" : "vnthrottle_private_debug",
                                  e->argument, written ? dir : "", &lines);
    e->t = read_throttle_trace(lines);
    FILE *in = written ? std::fopen(copy.c_str(), "re") : nullptr;
    if (in == nullptr ||
        std::fread(e->after.data(), sizeof(throttle_t), e->after.size(), in) != e->after.size())
        e->after = e->before;
    if (in != nullptr)
        std::fclose(in);
    if (!copy.empty())
        unlink(copy.c_str());
    if (!dir.empty())
        rmdir(dir.c_str());
    e->answer = e->t.rejected ? "-1 $$N" : "0";
}

void print_header(const Explanation &e, int p) {
    const ThrottleTrace &a = e.parse;
    std::printf("%s %s %s\n", e.routine.c_str(), e.dry_run ? "would answer" : "answers",
                e.answer.c_str());
    std::printf("parameters as applied: P=%d (samples of %lld s%s), S=%d, B=%d%s, L=%d%s, R=%d%s\n",
                p, 1LL << p,
                p != a.period ? (", clamped from " + std::to_string(a.period)).c_str() : "",
                a.slowdown, a.blocking, a.blocking > 0 ? "" : " (no rejection)", a.linger,
                a.linger >= 0 ? "" : " (hold time cleared at each new sample)", a.rate,
                a.rate > 0 ? "" : " (no hold time accrues)");
    if (e.shared)
        std::printf("table: shared, context %d, %s%s\n", a.context,
                    e.map.empty() ? "no map file (VARN_TMP is not set)" : e.map.c_str(),
                    e.dry_run ? " (a copy was evaluated; nothing was written)" : "");
    else
        std::printf("table: private to this process, context %d (a new process starts with every "
                    "slot free)\n",
                    a.context);
    if (!e.note.empty())
        std::printf("before the call: %s\n", e.note.c_str());
    for (const std::string &line : e.t.other)
        std::printf("the library says: %s\n", echo(line).c_str());
}

// The slot before, the steps, the decision and the slot after.
void print_slot(const Explanation &e, int p) {
    const ThrottleTrace &t = e.t;
    // A private table cannot be read from outside the call's process.
    int slot = e.shared ? evaluated_slot(t, e.before, e.after) : -1;
    throttle_t was = slot >= 0 ? e.before[static_cast<size_t>(slot)] : throttle_t{};
    if (slot < 0) {
        // The trace's account of the slot, which lacks the block.
        snprintf(was.ip, sizeof(was.ip), "%s", t.stored_ip.c_str());
        was.wait_time = t.wait, was.hits = t.hits, was.sample = t.last;
    }
    std::string where = slot >= 0 ? "slot " + std::to_string(slot) : "the address's slot";
    std::printf("%s before: %s\n", where.c_str(), slot_text(was, t.sample).c_str());
    print_steps(t, was, p);
    print_decision(t);
    if (slot >= 0)
        std::printf("%s after: %s\n", where.c_str(),
                    slot_text(e.after[static_cast<size_t>(slot)], t.sample).c_str());
    else if (t.step == "new")
        std::printf("%s after: %s, hold 0, block 0, hits 1, sample %d (this sample)\n",
                    where.c_str(), echo(throttle_slot_key(t.ip)).c_str(), t.sample);
}

} // namespace

bool explain_throttle(Session &s, const std::string &routine, const std::string &argument,
                      bool dry_run) {
    std::string err;
    if (!s.open(&err)) {
        fail(s, err);
        return false;
    }
    Explanation e;
    e.routine = routine, e.argument = argument, e.dry_run = dry_run;
    e.shared = routine == "vnthrottle" || routine == "vnthrottle_debug";
    std::vector<std::string> lines;
    bool reported = traced_in_child(s, "vnthrottle_private_debug", argument, "", &lines);
    e.parse = read_throttle_trace(lines);
    if (!reported) {
        fail(s, "explain: the library did not report its parse in time");
        return false;
    }
    if (!e.parse.parsed) {
        std::printf("%s answers 0\n", routine.c_str());
        std::printf("the argument holds no address (or is longer than 255 bytes): the "
                    "connection is accepted without a look at any table\n");
        return true;
    }
    const char *tmp = varn_read_tailor("VARN_TMP");
    e.dir = tmp != nullptr ? tmp : "";
    e.map = e.shared && !e.dir.empty() ? throttle_map_name(e.dir, e.parse.context) : "";
    // The slots before: a private table of a new process is empty.
    e.before.assign(_throttle_hash_size, throttle_t{});
    e.after = e.before;
    e.table =
        e.shared && !e.dir.empty() && read_or_empty(e.dir, e.parse.context, &e.before, &e.note);
    if (dry_run)
        call_on_copy(s, &e);
    else
        call_for_real(s, &e);
    if (!e.reported) {
        fail(s, "explain: the dry run did not tell how the call ended within " +
                    std::to_string(child_deadline_ms / 1000) +
                    " seconds (have the library's trace words changed?)");
        return false;
    }

    int p = _throttle_period(e.parse.period);
    print_header(e, p);
    if (!e.t.evaluated) {
        std::printf("no slot was evaluated: the connection is accepted at once (the throttle "
                    "fails open)\n");
    } else if (e.t.on_redis) {
        std::printf("clock: %lld s, sample %d\n", e.t.now, e.t.sample);
        std::printf("counts are kept in Redis: hold %d, hits %d, last sample %d before the call\n",
                    e.t.wait, e.t.hits, e.t.last);
        print_decision(e.t);
    } else {
        std::printf("clock: %lld s, sample %d\n", e.t.now, e.t.sample);
        print_slot(e, p);
    }
    return true;
}

} // namespace varnmap
