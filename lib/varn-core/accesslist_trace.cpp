// The access-list trace writer: the one place that words a membership
// call's events (accesslist_events.h) as the level-1 trace lines.  Each
// line is formatted whole and handed to line(), which prints it to
// standard output with printf; a subclass (the varnmap command's explain)
// may take the lines instead.  A line longer than the stack buffer takes a
// heap copy; when that cannot be had the line is left out.
#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <new>

#include "accesslist_events.h"
#include "varn_core.h"

namespace {

accesslist_trace_writer _accesslist_writer;

// Formats one line (no newline) and hands it to `emit`.
template <class Emit> void _accesslist_say(Emit emit, const char *format, ...) {
    char stack[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(stack, sizeof(stack), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(stack)) {
        emit(stack, static_cast<size_t>(n));
        return;
    }
    std::unique_ptr<char[]> heap(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!heap)
        return;
    va_start(ap, format);
    vsnprintf(heap.get(), static_cast<size_t>(n) + 1, format, ap);
    va_end(ap);
    emit(heap.get(), static_cast<size_t>(n));
}

} // namespace

accesslist_observer *_accesslist_trace_writer(void) {
    return &_accesslist_writer;
}

void accesslist_trace_writer::line(const char *text, size_t len) {
    printf("%.*s\n", static_cast<int>(len), text);
}

void accesslist_trace_writer::fields(int kind, const char *input, const char *file, int file_len,
                                     const char *result) {
    auto emit = [this](const char *t, size_t n) { line(t, n); };
    _accesslist_say(emit,
                    kind == _accesslist_caseless
                        ? "vnmap_is_in_cilist: input: %s - filename: %.*s - result: %s"
                        : "accesslist: input: %s - filename: %.*s - result: %s",
                    input, file_len, file, result);
}

void accesslist_trace_writer::attempt(const char *input, int len, int partial) {
    auto emit = [this](const char *t, size_t n) { line(t, n); };
    _accesslist_say(emit, "accesslist: looking for %s (%d char) - partial = %d", input, len,
                    partial);
}

void accesslist_trace_writer::comparison(const char *input, int len, const char *entry,
                                         int entry_len, int) {
    auto emit = [this](const char *t, size_t n) { line(t, n); };
    _accesslist_say(emit, "accesslist: comparing input=%s (%d char) with element %.*s (%d char)",
                    input, len, entry_len, entry, entry_len);
}

void accesslist_trace_writer::match() {
    static const char text[] = "accesslist: match found!";
    line(text, sizeof(text) - 1);
}

void accesslist_trace_writer::ipv6(const char *input, ipv6_outcome outcome) {
    auto emit = [this](const char *t, size_t n) { line(t, n); };
    _accesslist_say(emit, "accesslist: IPv6 address %s: %s", input,
                    outcome == ipv6_in_prefix ? "in a listed prefix"
                    : outcome == ipv6_as_ipv4 ? "in no listed prefix; asked as its IPv4 address"
                                              : "in no listed prefix");
}

void accesslist_trace_writer::result_too_long(size_t len, int room) {
    auto emit = [this](const char *t, size_t n) { line(t, n); };
    _accesslist_say(emit,
                    "accesslist: result of %zu char does not fit the result buffer of %d bytes",
                    len, room);
}

// The warning log tells of it; the trace has no line of its own.
void accesslist_trace_writer::other_kind(const char *, int, int) {}
