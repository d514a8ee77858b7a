// What a membership callout decided, as events: the fields of its argument,
// each attempt, each comparison with an entry, a match, a result that does
// not fit, a list asked by the other kind of callout.  The callout hands
// them to an observer while one is given (or its trace is on); with none it
// builds no event at all.
//
// The trace text is written from these events by one writer,
// accesslist_trace_writer: level 1 of ACCESSLIST_DEBUG prints its lines to
// standard output with printf.  `varnmap explain` observes the same events
// in its own process.  An observer runs on the calling thread, during the
// call; the pointers it is given live only until its method returns.
#ifndef ACCESSLIST_EVENTS_H
#define ACCESSLIST_EVENTS_H

#include <stddef.h>

class accesslist_observer {
  public:
    virtual ~accesslist_observer() = default;
    // The argument split: the input (lowered for the caseless callout;
    // NUL-terminated), the list's file name as the host expanded it
    // (`file_len` bytes), the result text (NUL-terminated).  `kind` is an
    // _accesslist_kind_t (varn_core.h).
    virtual void fields(int kind, const char *input, const char *file, int file_len,
                        const char *result) = 0;
    // One attempt: the first `len` bytes of `input` (NUL-terminated, the
    // whole input), under the partial rule when `partial` is non-zero.
    virtual void attempt(const char *input, int len, int partial) = 0;
    // The attempt compared with an entry of `entry_len` bytes; `line` is
    // the entry's line in its file, or 0 when the list does not keep it.
    virtual void comparison(const char *input, int len, const char *entry, int entry_len,
                            int line) = 0;
    // The entry of the last comparison matched: the lookup ends here.
    virtual void match() = 0;
    // An IPv6 input (NUL-terminated) to an address list, asked of its
    // prefixes: in one of them, in none, or in none and then asked as the
    // IPv4 address it maps (whose attempts follow as an IPv4 input's).
    enum ipv6_outcome { ipv6_in_prefix, ipv6_in_none, ipv6_as_ipv4 };
    virtual void ipv6(const char *input, ipv6_outcome outcome) = 0;
    // The result of `len` bytes is longer than the host's buffer of `room`
    // bytes holds: the callout answers no match.
    virtual void result_too_long(size_t len, int room) = 0;
    // The list `file` was loaded as an address list (`as_ip`) or a plain
    // one, and a callout of the other kind asks it.  The warning log is
    // told once per list whatever the observer does.
    virtual void other_kind(const char *file, int as_ip, int kind) = 0;
};

// The trace writer: each event as its trace line, handed to line().  The
// default line() prints to standard output; a subclass may take the lines
// instead (the text, without its newline).
class accesslist_trace_writer : public accesslist_observer {
  public:
    void fields(int kind, const char *input, const char *file, int file_len,
                const char *result) override;
    void attempt(const char *input, int len, int partial) override;
    void comparison(const char *input, int len, const char *entry, int entry_len,
                    int line) override;
    void match() override;
    void ipv6(const char *input, ipv6_outcome outcome) override;
    void result_too_long(size_t len, int room) override;
    void other_kind(const char *file, int as_ip, int kind) override;

  protected:
    virtual void line(const char *text, size_t len);
};

// The process's writer, which the callouts use while the trace is on.
accesslist_observer *_accesslist_trace_writer(void);

#endif // ACCESSLIST_EVENTS_H
