// What a throttle request decided, as events: the parameters as parsed, the
// table it went to, the evaluation's start, the slot before, the step taken,
// a hold's cap and the decision; any other line of the throttle trace comes
// as text.  The code that decides hands them to an observer while one is
// given (or the trace is on); with none it builds no event at all.
//
// The trace text is written from these events by one writer,
// throttle_trace_writer: its lines go through the host's trace log as
// "throttle p=PID t=TID " and the text.  `varnmap explain` observes the same
// events in its own process.  An observer runs on the thread that decides,
// during the call; the evaluation's events come while the table's lock is
// held, so an observer must not call the throttle, and should be quick.
// The pointers it is given live only until its method returns.
#ifndef THROTTLE_EVENTS_H
#define THROTTLE_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include "throttle_eval.h"

// The table of a request, at one step of getting it.
enum throttle_table_step_t {
    _throttle_table_created,   // the table is being built now
    _throttle_table_exists,    // the table was built before; its lock is taken next
    _throttle_table_mapping,   // a shared table's map file is being opened and mapped
    _throttle_table_extending, // the map file is shorter than a table: zeros are written
};

struct throttle_table_event_t {
    int context;      // the table's context number
    int shared;       // non-zero: a shared table (a map file), else private
    int step;         // a throttle_table_step_t
    const char *name; // _throttle_table_extending: the map file's path; else null
};

// The step the evaluation took on the address's slot.
enum throttle_step_kind_t {
    _throttle_step_take_over, // a free or idle slot: the address takes it, hits 1
    _throttle_step_busy,      // another address owns it and is active: left as it is
    _throttle_step_same,      // the same address within its sample: hits counted
    _throttle_step_later,     // the same address in a later sample: decay and growth
};

struct throttle_step_t {
    int kind;          // a throttle_step_kind_t
    const char *ip;    // the request's address, NUL-terminated
    int32_t sample;    // the current sample (clock >> P)
    int on_redis;      // non-zero: the counts are kept in Redis
    int32_t hits;      // same: the hits after this one; later: the previous sample's hits
    int has_block;     // same: non-zero when B > 0 and `block` was computed
    int32_t block;     // same: hits less the sample's limit
    int32_t wait_time; // later: the hold time after decay and growth, seconds
};

class throttle_observer {
  public:
    virtual ~throttle_observer() = default;
    // The argument parsed: the probe's parameters as given (P unclamped)
    // and the table's context.
    virtual void parsed(const throttle_probe_t &probe, int context) = 0;
    virtual void table(const throttle_table_event_t &table) = 0;
    // The address `ip` is counted under `key`, its IPv6 prefix of `bits`
    // bits (or, for an IPv4-mapped address, its IPv4 address); told before
    // parsed(), whose probe then names the key.  Only while counting by
    // prefix; an observer may ignore it.
    virtual void counted(const char * /*ip*/, const char * /*key*/, int /*bits*/) {}
    // The evaluation starts at `now` (seconds since the epoch), in `sample`.
    virtual void evaluation(const char *ip, int32_t sample, int64_t now, int on_redis) = 0;
    // The slot as found: its owner's key (`owner_len` bytes, no NUL relied
    // on), hold time (seconds), hits and last sample.  `block` is the
    // slot's block, 0 on Redis, which does not tell it.
    virtual void slot_before(const char *owner, size_t owner_len, int32_t wait_time, int32_t hits,
                             int32_t last, int32_t block, int on_redis) = 0;
    virtual void step(const throttle_step_t &step) = 0;
    // A hold of `from` seconds cut to the administrator's ceiling `to`.
    virtual void hold_capped(const char *ip, int from, int to) = 0;
    // The decision: -1 reject, 0 accept at once, n > 0 hold n seconds.
    virtual void decision(const char *ip, int wait_time) = 0;
    // Any other line of the trace, `len` bytes without the line's prefix.
    virtual void text(const char *text, size_t len) = 0;
};

// The trace writer: each event as its trace line(s), handed to line().
// The default line() writes "throttle p=PID t=TID " and the text, cut to
// 1023 characters, to the host's trace log; a subclass may take the lines
// instead (the text alone, without the prefix).
class throttle_trace_writer : public throttle_observer {
  public:
    void parsed(const throttle_probe_t &probe, int context) override;
    void table(const throttle_table_event_t &table) override;
    void counted(const char *ip, const char *key, int bits) override;
    void evaluation(const char *ip, int32_t sample, int64_t now, int on_redis) override;
    void slot_before(const char *owner, size_t owner_len, int32_t wait_time, int32_t hits,
                     int32_t last, int32_t block, int on_redis) override;
    void step(const throttle_step_t &step) override;
    void hold_capped(const char *ip, int from, int to) override;
    void decision(const char *ip, int wait_time) override;
    void text(const char *text, size_t len) override;

  protected:
    virtual void line(const char *text, size_t len);
    // Formats one line and hands it to line().
    void say(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

// The process's writer, which the throttle uses while the trace is on.
throttle_observer *_throttle_trace_writer(void);

#endif // THROTTLE_EVENTS_H
