// call ROUTINE ARGUMENT: one callout-form routine of the loaded library, its
// answer printed as one line.  batch [FILE]: many such calls, one a line,
// in this one process, so that lists loaded and tables made by one call
// serve the next, as in a server.
#include "call.h"

#include <errno.h>

#include <cstring>
#include <memory>
#include <string>

#include "varn_host.h"
#include "verbs.h"

namespace varnmap {

namespace {

// A batch line longer than this is a mistake, not an argument.
constexpr size_t call_line_max = 65536;

const char *const callout_names[] = {
    "vnmap_is_in_list",   "vnmap_is_in_cilist", "vnmap_is_in_list_of_ip",   "vnthrottle",
    "vnthrottle_private", "vnthrottle_debug",   "vnthrottle_private_debug",
};

std::string callout_list() {
    std::string out;
    for (const char *name : callout_names)
        out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

std::string unknown_routine(const std::string &routine) {
    return "unknown routine " + echo(routine) + " (one of: " + callout_list() + ")";
}

// Reads one line of any length up to call_line_max into *line, without the
// newline.  False at end of input; *too_long when the line was cut.
bool read_line(std::FILE *in, std::string *line, bool *too_long) {
    line->clear();
    *too_long = false;
    int c;
    bool any = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line->size() < call_line_max)
            line->push_back(static_cast<char>(c));
        else
            *too_long = true;
    }
    return any;
}

} // namespace

bool is_callout_name(const std::string &routine) {
    for (const char *name : callout_names) {
        if (routine == name)
            return true;
    }
    return false;
}

std::string format_result(int status, const char *res, int res_len) {
    if (status != -1)
        return std::to_string(status);
    int len = res_len < 0 ? 0 : res_len > VARN_RES_SIZE ? VARN_RES_SIZE : res_len;
    return "-1 " + std::string(res, static_cast<size_t>(len));
}

std::string invoke(varn_callout_fn fn, const std::string &argument) {
    // An exact-size heap copy: a routine that reads past its argument shows
    // up under the address sanitizer instead of reading our string's NUL.
    std::unique_ptr<char[]> arg(new char[argument.size() + 1]);
    std::memcpy(arg.get(), argument.data(), argument.size());
    int arg_len = static_cast<int>(argument.size());
    char res[VARN_RES_SIZE] = {};
    int res_len = 0;
    std::fflush(stdout);
    int status = fn(arg.get(), &arg_len, res, &res_len);
    std::fflush(stdout);
    return format_result(status, res, res_len);
}

BatchLine parse_batch_line(std::string line, std::string *routine, std::string *argument,
                           std::string *error) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return BatchLine::skip;
    size_t blank = line.find_first_of(" \t", start);
    *routine = line.substr(start, blank == std::string::npos ? blank : blank - start);
    if (!is_callout_name(*routine)) {
        *error = unknown_routine(*routine);
        return BatchLine::bad;
    }
    if (blank == std::string::npos) {
        *error = "missing argument after " + echo(*routine);
        return BatchLine::bad;
    }
    *argument = line.substr(blank + 1);
    return BatchLine::call;
}

bool call_routine(Session &s, const std::string &routine, const std::string &argument,
                  std::string *error) {
    if (!is_callout_name(routine)) {
        *error = unknown_routine(routine);
        return false;
    }
    if (argument.size() > call_line_max) {
        *error = "argument longer than " + std::to_string(call_line_max) + " bytes";
        return false;
    }
    if (!s.open(error))
        return false;
    auto fn = reinterpret_cast<varn_callout_fn>(s.symbol(routine.c_str()));
    if (fn == nullptr) {
        *error = "the library " + echo(s.loaded_from()) + " has no " + echo(routine);
        return false;
    }
    std::string line = invoke(fn, argument);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return true;
}

bool run_batch(Session &s, std::FILE *in, const std::string &name) {
    bool ok = true;
    std::string line, routine, argument, error;
    bool too_long = false;
    for (long number = 1; read_line(in, &line, &too_long); ++number) {
        BatchLine kind =
            too_long ? BatchLine::bad : parse_batch_line(line, &routine, &argument, &error);
        if (too_long)
            error = "longer than " + std::to_string(call_line_max) + " bytes";
        if (kind == BatchLine::skip)
            continue;
        // Nobody reads the answers any more (a closed pipe, a full disk).
        if (std::ferror(stdout))
            return false;
        if (kind == BatchLine::call && call_routine(s, routine, argument, &error))
            continue;
        complain(echo(name) + " line " + std::to_string(number) + ": " + error);
        ok = false;
        // Without the library no later line can succeed either.
        if (kind == BatchLine::call && s.loaded_from().empty())
            return false;
    }
    if (std::ferror(in)) {
        int err = errno;
        complain("cannot read " + echo(name) + ": " + std::strerror(err));
        return false;
    }
    return ok;
}

void add_call_verbs(CLI::App &app, Session &s) {
    struct Args {
        std::string routine, argument, file;
    };
    auto a = std::make_shared<Args>();

    CLI::App *call = app.add_subcommand(
        "call", "call one routine with ARGUMENT; prints its status, and for -1 the result");
    call->add_option("ROUTINE", a->routine, "routine of the callout form: " + callout_list());
    CLI::Option *arg = call->add_option("ARGUMENT", a->argument,
                                        "the argument's bytes, e.g. 10.0.0.1;P=7;R=100 or "
                                        "host.example|VARN_TABLE:blocked.txt|FOUND");
    call->callback([&s, a, arg] {
        s.writes_shared = true;
        std::string error;
        if (a->routine.empty())
            fail(s, "call: missing ROUTINE");
        else if (arg->count() == 0)
            fail(s, "call: missing ARGUMENT for " + echo(a->routine));
        else if (!call_routine(s, a->routine, a->argument, &error))
            fail(s, error);
    });

    CLI::App *batch = app.add_subcommand(
        "batch", "read ROUTINE ARGUMENT lines (FILE, or standard input) and call each in turn");
    batch->add_option("FILE", a->file, "file of lines; - or none: standard input");
    batch->callback([&s, a] {
        s.writes_shared = true;
        bool from_stdin = a->file.empty() || a->file == "-";
        std::FILE *in = from_stdin ? stdin : std::fopen(a->file.c_str(), "re");
        if (in == nullptr) {
            int err = errno;
            fail(s, "cannot read " + echo(a->file) + ": " + std::strerror(err));
            return;
        }
        if (!run_batch(s, in, from_stdin ? "stdin" : a->file))
            s.exit_status = 1;
        if (!from_stdin)
            std::fclose(in);
    });
}

} // namespace varnmap
