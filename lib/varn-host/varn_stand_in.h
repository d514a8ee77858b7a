// The stand-in host: the six host services of varn_host.h for the varnmap
// command and the tests, plus the few controls that a real host would keep
// in its own configuration.  Everything here is safe to call from many
// threads at once; tailor values handed out are never freed.
#ifndef VARN_STAND_IN_H
#define VARN_STAND_IN_H

#include <stdarg.h>
#include <stddef.h>

#include <map>
#include <string>
#include <vector>

namespace varnhost {

// Loads the tailor options.  `tailor_path` names a file of NAME=VALUE lines;
// when it is null or empty, $VARN_TAILOR names it; with neither, the embedded
// defaults serve (VARN_TMP, a per-user directory created with mode 0700).
// Answers false with a one-line message in *error when the file named cannot
// be read or VARN_TMP cannot be made.  May be called again: it replaces every
// option, and re-opens the logs.
bool configure(const char *tailor_path, std::string *error);

// Reads the options of a tailor file (`tailor_path`, else $VARN_TAILOR) by
// configure()'s own rules without applying any: no log is opened, no
// directory made.  For a caller that must act on an option (VARN_USER)
// before configure() touches anything.  No file named: *options empty.
bool read_tailor_file(const char *tailor_path, std::map<std::string, std::string> *options,
                      std::string *error);

// Sets or removes one option in memory, as if the tailor file said so.
// VARN_LOG_LEVEL updates vnlog_level; the *_LOG options re-open that log.
void set_tailor(const std::string &name, const std::string &value);
void unset_tailor(const std::string &name);

// What configure() chose, for `varnmap config`: the tailor file read
// (empty when none) and each option with its value and its origin: "file",
// "built-in" (a default that configure() filled in) or "set" (set_tailor).
struct Setting {
    std::string name, value, origin;
};
std::string tailor_file();
std::vector<Setting> settings();

enum class Log { event, trace, warning };

// Where a log's lines go: the file's name, or empty for standard error.
std::string log_file(Log log);

// Opens each log's file again by its name, as after a rotation that renamed
// it: later lines go to a file of that name (created when missing), and a
// line being written meanwhile lands whole in the old file or the new one.
// A log whose file cannot be opened writes to standard error until the next
// reopen; false with *error naming the first such log.
bool reopen_logs(std::string *error);

// A sink takes every log line instead of its descriptor (recording still
// comes first): the message alone, without time stamp or process, control
// bytes already shown as '?', `len` bytes without a NUL after them; `level`
// is qelog's level, else 0.  It runs on the writing thread, any thread, and
// must not log.  Null puts the descriptors back.
using Sink = void (*)(Log log, int level, const char *text, size_t len);
void set_sink(Sink sink);

// A tap sees every event line qelog() is asked for, before it is written:
// its level, its format and its arguments (which the tap may read with
// va_arg, on its own copy).  It runs on the calling thread, must not log,
// and should be quick.  Null removes it.
using EventTap = void (*)(int level, const char *format, va_list ap);
void set_event_tap(EventTap tap);

// One log line as the library asked for it: the formatted message alone,
// without time stamp or process id; `level` is qelog's level, else 0.
struct Line {
    Log log;
    int level;
    std::string text;
};

// While recording is on, log lines are kept in memory, in the order they
// were written, instead of going to their files.  Tests assert on them.
void record(bool on);
std::vector<Line> recorded();
std::vector<std::string> recorded_texts(Log log);
void clear_recorded();

} // namespace varnhost

#endif // VARN_STAND_IN_H
