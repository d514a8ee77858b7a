// explain for the throttle routines.  The core parses the argument and
// evaluates the slot; the command is told what it did by an observer of
// its events (throttle_events.h), in this process, and reads the slot
// before and after through throttle_inspect.h.  The steps of the sample
// arithmetic are worded with the functions of throttle_map.h that the
// evaluation itself uses.
//
// The argument is parsed first (_throttle_parse_arg: nothing evaluated),
// which tells the parameters and the context before anything is read; then
//  - the real call goes through the core's throttle callout, as `call`
//    makes it (a hold holds, and the event log gets its notices);
//  - a dry run evaluates a copy of the table's slots in memory
//    (_throttle_evaluate_slots) and asks the decision it would make: nothing
//    is written and nothing held.
// Then the slot is read again (the copy, for a dry run).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "call.h"
#include "explain.h"
#include "throttle/throttle_inspect.h"
#include "throttle_eval.h"
#include "throttle_events.h"
#include "throttle_attach.h"
#include "throttle_map.h"
#include "varn_core.h"
#include "varn_host.h"
#include "varnmap_limits.h"
#include "varn_stand_in.h"

namespace varnmap {

namespace {

// What the events of one call say.
struct ThrottleEvents {
    bool parsed = false; // the parameters: an address was found
    std::string ip;
    int linger = 0, period = 0, rate = 0, slowdown = 0, blocking = 0;
    int context = -1;
    bool evaluated = false, on_redis = false;
    int32_t sample = 0;
    long long now = 0;
    std::string stored_ip; // the slot's owner before, as told
    int32_t wait = 0, hits = 0, last = 0;
    std::string step;      // "new", "same", "later"; "" for a busy slot
    bool rejected = false; // the decision
    int hold = 0, capped_from = 0;
    std::vector<std::string> other; // the trace writer's lines of other text
    std::string client, counted;    // counted by prefix: the address and its key
    int counted_bits = 0;           // the prefix length asked for
};

void note_parse(ThrottleEvents *t, const throttle_probe_t &p, int context) {
    t->parsed = true;
    t->ip = p.ip;
    t->linger = p.linger, t->period = p.period, t->rate = p.rate;
    t->slowdown = p.slowdown_threshold, t->blocking = p.blocking_threshold;
    t->context = context;
}

// Gathers the events of one call into ThrottleEvents; the other trace
// text, in the writer's words, goes to `other`.
class ThrottleObserver : public throttle_trace_writer {
  public:
    explicit ThrottleObserver(ThrottleEvents *t) : t_(t) {}
    void parsed(const throttle_probe_t &p, int context) override { note_parse(t_, p, context); }
    void table(const throttle_table_event_t &) override {}
    void counted(const char *ip, const char *key, int bits) override {
        t_->client = ip, t_->counted = key, t_->counted_bits = bits;
    }
    void evaluation(const char *, int32_t sample, int64_t now, int on_redis) override {
        t_->evaluated = true;
        t_->sample = sample;
        t_->now = static_cast<long long>(now);
        t_->on_redis = on_redis != 0;
    }
    void slot_before(const char *owner, size_t owner_len, int32_t wait, int32_t hits, int32_t last,
                     int32_t, int) override {
        t_->stored_ip.assign(owner, strnlen(owner, owner_len));
        t_->wait = wait, t_->hits = hits, t_->last = last;
    }
    void step(const throttle_step_t &s) override {
        t_->step = s.kind == _throttle_step_take_over ? "new"
                   : s.kind == _throttle_step_same    ? "same"
                   : s.kind == _throttle_step_later   ? "later"
                                                      : "";
    }
    void hold_capped(const char *, int from, int) override { t_->capped_from = from; }
    void decision(const char *, int wait_time) override {
        t_->rejected = wait_time < 0;
        t_->hold = wait_time > 0 ? wait_time : 0;
    }

  protected:
    void line(const char *text, size_t len) override { t_->other.emplace_back(text, len); }

  private:
    ThrottleEvents *t_;
};

// The text a slot is shown under: its key, or for a digest the address or
// prefix that owns it, as `throttle show` gives it (the side file's entry
// when it names the key), else the text this call counted when the digest
// is its key; a digest is left only when neither is known.
std::string owner_text(const throttle_t &slot, size_t index,
                       const std::vector<throttle_key_text_t> &owners, const std::string &counted) {
    std::string key(slot.ip, strnlen(slot.ip, sizeof(slot.ip)));
    char text[sizeof(throttle_key_text_t::text)];
    if (index < owners.size() && _throttle_key_text(&owners[index], slot.ip, text))
        return text;
    if (!counted.empty() && key != counted && key == throttle_slot_key(counted))
        return counted;
    return key;
}

std::string slot_text(const throttle_t &slot, int32_t now, const std::string &owner) {
    if (slot.ip[0] == '\0')
        return "free";
    int32_t gap = _throttle_sample_diff(now, slot.sample);
    std::string when = gap == 0   ? "this sample"
                       : gap == 1 ? "the sample before"
                       : gap > 0  ? std::to_string(gap) + " samples ago"
                                  : "a later sample";
    return echo(owner) + ", hold " + std::to_string(slot.wait_time) + ", block " +
           std::to_string(slot.block) + ", hits " + std::to_string(slot.hits) + ", sample " +
           std::to_string(slot.sample) + " (" + when + ")";
}

std::string number(long long n) {
    return std::to_string(n);
}

// The steps of the evaluation of `before` as the library takes them, worded.
void print_steps(const ThrottleEvents &t, const throttle_t &before, int p) {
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

void print_decision(const ThrottleEvents &t) {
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
int evaluated_slot(const ThrottleEvents &t, const std::vector<throttle_t> &before,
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

// The slots of the table of `layout` slots (0: 997), and the larger
// layout's header; free slots and a header of that count when the table
// cannot be read, with why in *note.
bool read_or_empty(const std::string &tmp, int context, uint32_t layout,
                   std::vector<throttle_t> *slots, throttle_buckets_header_t *header,
                   std::string *note) {
    std::string err;
    TableRead table;
    if (throttle_read_layout(tmp, context, layout, &table, &err)) {
        slots->swap(table.slots);
        *header = table.header;
        return true;
    }
    slots->assign(layout != 0 ? layout : uint32_t{_throttle_hash_size}, throttle_t{});
    *header = throttle_buckets_header_t{};
    header->slots = layout;
    *note = err;
    return false;
}

// One explanation: the call, what was read around it and what it traced.
struct Explanation {
    std::string routine, argument;
    bool dry_run = false, shared = false;
    ThrottleEvents parse, t; // the argument's parse; the call
    std::string dir, map;    // VARN_TMP and the map file of the context
    std::vector<throttle_t> before, after;
    // The side file's entries before and after the call (none when there is
    // no side file, for a dry run's after, and for a private table).
    std::vector<throttle_key_text_t> owners_before, owners_after;
    uint32_t layout = 0;                // VARN_THROTTLE_SLOTS as the library reads it; 0: 997
    throttle_buckets_header_t header{}; // the larger layout's, as read
    bool table = false;                 // `before` was read from the map file
    std::string note;                   // why it could not be
    std::string answer;
};

// The call, made here as `call` makes it, observed, and the table read
// again after it.
void call_for_real(Explanation *e) {
    ThrottleObserver obs(&e->t);
    std::vector<char> arg(e->argument.begin(), e->argument.end());
    int len = static_cast<int>(arg.size());
    char res[VARN_RES_SIZE] = {};
    int res_len = 0;
    // The call's notices (a hold, a rejection) reach the event log as any
    // call's do; what else it logs stays out of the explanation.
    varnhost::record(true);
    int status = _throttle_callout(arg.data(), &len, res, &res_len, e->shared ? 1 : 0, &obs);
    varnhost::record(false);
    e->answer = format_result(status, res, res_len);
    for (const varnhost::Line &line : varnhost::recorded())
        if (line.log == varnhost::Log::event)
            qelog(nullptr, line.level, "%s", line.text.c_str());
    varnhost::clear_recorded();
    throttle_buckets_header_t header;
    if (e->shared && !e->dir.empty()) {
        read_or_empty(e->dir, e->parse.context, e->layout, &e->after, &header, &e->note);
        throttle_read_owners(e->dir, e->parse.context, &e->owners_after);
    }
}

// The evaluation of a copy of a table of the larger layout: its header and
// slots, side by side as in the map file.
int evaluate_buckets_copy(Explanation *e, throttle_probe_t *probe, throttle_observer *obs) {
    size_t n = e->after.size() * sizeof(throttle_t);
    std::vector<uint64_t> bytes((sizeof(throttle_buckets_header_t) + n) / sizeof(uint64_t));
    auto *header = reinterpret_cast<throttle_buckets_header_t *>(bytes.data());
    memcpy(header, &e->header, sizeof(*header));
    memcpy(_throttle_buckets_slots(header), e->after.data(), n);
    bool uncounted = false;
    int wait =
        _throttle_evaluate_buckets(header, e->layout, probe, _throttle_time(), obs, &uncounted);
    memcpy(e->after.data(), _throttle_buckets_slots(header), n);
    return wait;
}

// The evaluation on a copy of the slots in memory (of the map file read
// before, or the free slots of a new table), and the decision it would
// make: nothing is written, nothing held.
void call_on_copy(Explanation *e, throttle_probe_t *probe) {
    ThrottleObserver obs(&e->t);
    e->after = e->before;
    varnhost::record(true);
    int wait = e->layout != 0
                   ? evaluate_buckets_copy(e, probe, &obs)
                   : _throttle_evaluate_slots(e->after.data(), probe, _throttle_time(), &obs);
    wait = _throttle_decision_of(probe->ip, wait, &obs);
    varnhost::record(false);
    varnhost::clear_recorded();
    e->answer = wait < 0 ? "-1 $$N" : "0";
}

void print_header(const Explanation &e, int p) {
    const ThrottleEvents &a = e.parse;
    std::printf("%s %s %s\n", e.routine.c_str(), e.dry_run ? "would answer" : "answers",
                e.answer.c_str());
    std::printf("parameters as applied: P=%d (samples of %lld s%s), S=%d, B=%d%s, L=%d%s, R=%d%s\n",
                p, 1LL << p,
                p != a.period ? (", clamped from " + std::to_string(a.period)).c_str() : "",
                a.slowdown, a.blocking, a.blocking > 0 ? "" : " (no rejection)", a.linger,
                a.linger >= 0 ? "" : " (hold time cleared at each new sample)", a.rate,
                a.rate > 0 ? "" : " (no hold time accrues)");
    if (!e.t.counted.empty())
        std::printf("counted as: %s (%s of %s, IPv6 prefix length %d)\n", echo(e.t.counted).c_str(),
                    e.t.counted.find(':') == std::string::npos ? "the IPv4 address" : "the prefix",
                    echo(e.t.client).c_str(), e.t.counted_bits);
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
    const ThrottleEvents &t = e.t;
    // A private table cannot be read from outside the call's process.
    int slot = e.shared ? evaluated_slot(t, e.before, e.after) : -1;
    throttle_t was = slot >= 0 ? e.before[static_cast<size_t>(slot)] : throttle_t{};
    if (slot < 0) {
        // The trace's account of the slot, which lacks the block.
        snprintf(was.ip, sizeof(was.ip), "%s", t.stored_ip.c_str());
        was.wait_time = t.wait, was.hits = t.hits, was.sample = t.last;
    }
    std::string where = slot >= 0 ? "slot " + std::to_string(slot) : "the address's slot";
    size_t index = slot >= 0 ? static_cast<size_t>(slot) : e.before.size();
    std::printf("%s before: %s\n", where.c_str(),
                slot_text(was, t.sample, owner_text(was, index, e.owners_before, t.ip)).c_str());
    print_steps(t, was, p);
    print_decision(t);
    if (slot >= 0) {
        const throttle_t &now = e.after[index];
        std::printf("%s after: %s\n", where.c_str(),
                    slot_text(now, t.sample, owner_text(now, index, e.owners_after, t.ip)).c_str());
    } else if (t.step == "new") {
        std::printf("%s after: %s, hold 0, block 0, hits 1, sample %d (this sample)\n",
                    where.c_str(), echo(t.ip).c_str(), t.sample);
    }
}

} // namespace

bool explain_throttle(Session &s, const std::string &routine, const std::string &argument,
                      bool dry_run) {
    std::string err;
    if (!s.configure_host(&err)) {
        fail(s, err);
        return false;
    }
    Explanation e;
    e.routine = routine, e.argument = argument, e.dry_run = dry_run;
    e.shared = routine == "vnthrottle" || routine == "vnthrottle_debug";
    // The parse alone; a dry run's is also its call's, whose events it tells.
    ThrottleObserver parse_obs(&e.t);
    throttle_probe_t probe;
    throttle_address_t address;
    int context = -1;
    if (!_throttle_parse_arg(argument.data(), static_cast<int>(argument.size()), &probe, &context,
                             &address, dry_run ? &parse_obs : nullptr)) {
        std::printf("%s answers 0\n", routine.c_str());
        std::printf("the argument holds no address (or is longer than %d bytes): the "
                    "connection is accepted without a look at any table\n",
                    static_cast<int>(_throttle_arg_max));
        return true;
    }
    note_parse(&e.parse, probe, context);
    const char *tmp = _throttle_map_dir();
    e.dir = tmp != nullptr ? tmp : "";
    e.layout = throttle_layout(-1);
    e.map = e.shared && !e.dir.empty() ? throttle_map_name(e.dir, e.parse.context, e.layout) : "";
    // The slots before: a private table of a new process is empty.
    e.before.assign(e.layout != 0 ? e.layout : uint32_t{_throttle_hash_size}, throttle_t{});
    e.header.slots = e.layout;
    e.after = e.before;
    e.table = e.shared && !e.dir.empty() &&
              read_or_empty(e.dir, e.parse.context, e.layout, &e.before, &e.header, &e.note);
    if (e.table)
        throttle_read_owners(e.dir, e.parse.context, &e.owners_before);
    if (dry_run)
        call_on_copy(&e, &probe);
    else
        call_for_real(&e);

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
