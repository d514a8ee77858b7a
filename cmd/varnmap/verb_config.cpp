// config: the settings in force, as `postconf -n` shows a mail server's:
// the tailor file used, every option with its value and where it came
// from, the directories VARN_TABLE and VARN_TMP name and whether the
// library can use them, who owns each file of the shared state, where each
// log goes, the library loaded and its _lib_version, and the environment
// switches the library reads.  An option left to its default is shown with
// the default's value, taken from where the library takes it.  It loads
// the library (as every call would) but calls nothing in it.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "owner.h"
#include "throttle_redis_setup.h"
#include "throttle_tailor.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap_limits.h"
#include "verbs.h"

namespace varnmap {

namespace {

// The directory part of a prefix option ("dir/" of "dir/" or "dir/pre"),
// "." when it names none.
std::string prefix_directory(const std::string &prefix) {
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

// "usable" or why not: a directory that the library can read (`write`:
// and make files in).
std::string directory_state(const std::string &dir, bool write) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return std::string("not usable: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not usable: not a directory";
    int mode = write ? W_OK | X_OK : R_OK | X_OK;
    if (access(dir.c_str(), mode) != 0)
        return std::string("not usable: ") + std::strerror(errno);
    return write ? "usable (can make map files)" : "usable (can read lists)";
}

// What the library makes of VARN_LIST_RELOAD, by the one reading of a
// numeric option.
void print_list_reload() {
    const char *value = varn_read_tailor("VARN_LIST_RELOAD");
    int seconds =
        value == nullptr || *value == '\0'
            ? 0
            : _throttle_tailor_int("VARN_LIST_RELOAD", 0, _accesslist_reload_max, -1, nullptr);
    if (value == nullptr || *value == '\0')
        std::printf("# VARN_LIST_RELOAD not set: lists are not reloaded (the library's default)\n");
    else if (seconds < 0)
        std::printf("# VARN_LIST_RELOAD is not a whole number from 0 to %d: lists are not "
                    "reloaded\n",
                    static_cast<int>(_accesslist_reload_max));
    else if (seconds == 0)
        std::printf("# VARN_LIST_RELOAD=0: lists are not reloaded\n");
    else
        std::printf("# VARN_LIST_RELOAD=%d: a list file is checked at most every %d s, and a "
                    "changed one reloaded\n",
                    seconds, seconds);
}

void print_options() {
    std::string file = varnhost::tailor_file();
    std::printf("# tailor file: %s\n", file.empty() ? "none (built-in defaults)" : file.c_str());
    bool level = false;
    for (const varnhost::Setting &o : varnhost::settings()) {
        std::printf("%s=%s  # %s\n", o.name.c_str(), o.value.c_str(), o.origin.c_str());
        level = level || o.name == "VARN_LOG_LEVEL";
    }
    if (!level)
        std::printf("VARN_LOG_LEVEL=0x%x  # built-in\n", VARN_LOG_WARNING_BIT);
    // The options that the tailor leaves to their defaults, with the
    // default's value, or what leaving it unset means.
    const struct {
        const char *name;
        std::string value;   // empty: none, `meaning` tells
        const char *meaning; // what unset means; with a value, whose default it is
    } defaults[] = {
        {"VARN_TABLE", "", "VARN_TABLE:NAME is not expanded"},
        {"VARN_USER", "", "every command runs as the user that starts it"},
        {"VARN_EVENT_LOG", "", "standard error"},
        {"VARN_TRACE_LOG", "", "standard error"},
        {"VARN_WARNING_LOG", "", "standard error"},
        {"VARN_THROTTLE_TABLES", std::to_string(_throttle_default_tables), ""},
        {"VARN_THROTTLE_MAX_HOLD", std::to_string(_throttle_default_max_hold), ""},
        {"VARN_THROTTLE_REDIS", "", "no Redis: shared counts in map files under VARN_TMP"},
        {"VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", std::to_string(_throttle_redis_default_connect_ms),
         ""},
        {"VARN_THROTTLE_REDIS_TIMEOUT", std::to_string(_throttle_redis_default_command_ms), ""},
        {"VARN_THROTTLE_REDIS_TTL", std::to_string(_throttle_redis_default_life), ""},
        {"VARN_THROTTLE_IPV6_PREFIX", "", "each IPv6 address counted whole"},
        {"VARN_THROTTLE_SLOTS", "", "the 997-slot table"},
        {"VARN_POLICY_SYSLOG", "", "varnmap policy writes its logs to their files"},
        {"VARN_POLICY_SYSLOG_TAG", "varnmap", "varnmap policy's default, with VARN_POLICY_SYSLOG"},
    };
    for (const auto &d : defaults) {
        if (varn_read_tailor(d.name) != nullptr)
            continue;
        if (d.value.empty())
            std::printf("# %s not set: %s\n", d.name, d.meaning);
        else
            std::printf("%s=%s  # %s\n", d.name, d.value.c_str(),
                        *d.meaning != '\0' ? d.meaning : "the library's default");
    }
    print_list_reload();
}

// Who owns each file of the shared state that exists.  Every process that
// shares a context must run as one user, so a file of another user than
// this command's (or than VARN_USER) is named as such.
void print_owners(const Session &s) {
    std::printf("# shared state\n");
    std::map<std::string, std::string> options;
    for (const varnhost::Setting &o : varnhost::settings())
        options[o.name] = o.value;
    uid_t as = s.has_owner ? s.owner.uid : geteuid();
    std::printf("runs as %s%s\n", owner_name(geteuid()).c_str(),
                s.has_owner ? (", owner " + s.owner.name + " (VARN_USER)").c_str() : "");
    std::vector<SharedFile> files = owner_shared_files(options);
    if (files.empty())
        std::printf("none made yet\n");
    for (const SharedFile &f : files) {
        bool ok = f.uid == as || (S_ISDIR(f.mode) && owner_may_write(f, as));
        std::printf("%s %s: owner %s%s\n", f.what.c_str(), f.path.c_str(),
                    owner_name(f.uid).c_str(), ok ? "" : (", not " + owner_name(as)).c_str());
    }
}

// The first file of the shared state under VARN_TMP that belongs to another
// user than the one this command runs as, or null.
const SharedFile *foreign_table_file(const Session &s, const std::vector<SharedFile> &files) {
    uid_t as = s.has_owner ? s.owner.uid : geteuid();
    for (const SharedFile &f : files) {
        bool table = f.what == "map file" || f.what == "map side file" || f.what == "semaphore" ||
                     f.what == "holder record";
        if (table && f.uid != as)
            return &f;
    }
    return nullptr;
}

// VARN_TMP's state: its directory's, unless its tables belong to another
// user (root may write anywhere, yet a table it shares with another user's
// processes is one that either side cannot use).
std::string tmp_state(const Session &s, const char *tmp) {
    std::string state = directory_state(prefix_directory(tmp), true);
    std::map<std::string, std::string> options{{"VARN_TMP", tmp}};
    std::vector<SharedFile> files = owner_shared_files(options);
    const SharedFile *f = foreign_table_file(s, files);
    if (f == nullptr || state.rfind("usable", 0) != 0)
        return state;
    std::string whose = owner_name(f->uid);
    return "not usable by " + owner_name(s.has_owner ? s.owner.uid : geteuid()) + ": its " +
           f->what + " " + f->path + " belongs to " + whose + " (run as " + whose +
           ": VARN_USER=" + whose + ")";
}

void print_directories(const Session &s) {
    std::printf("# directories\n");
    const char *table = varn_read_tailor("VARN_TABLE");
    if (table == nullptr || *table == '\0')
        std::printf("VARN_TABLE: not set (VARN_TABLE:NAME is not expanded, and the relayed-address "
                    "list has no name)\n");
    else
        std::printf("VARN_TABLE: %s, directory %s: %s\n", table, prefix_directory(table).c_str(),
                    directory_state(prefix_directory(table), false).c_str());
    const char *tmp = varn_read_tailor("VARN_TMP");
    if (tmp == nullptr || *tmp == '\0')
        std::printf("VARN_TMP: %s (shared throttle tables cannot be had: every vnthrottle "
                    "call accepts)\n",
                    tmp == nullptr ? "not set" : "empty, which counts as not set");
    else
        std::printf("VARN_TMP: %s, directory %s: %s\n", tmp, prefix_directory(tmp).c_str(),
                    tmp_state(s, tmp).c_str());
}

void print_logs() {
    std::printf("# logs\n");
    const struct {
        varnhost::Log log;
        const char *name;
    } logs[] = {{varnhost::Log::event, "event"},
                {varnhost::Log::trace, "trace"},
                {varnhost::Log::warning, "warning"}};
    for (const auto &l : logs) {
        std::string file = varnhost::log_file(l.log);
        std::printf("%s log: %s\n", l.name, file.empty() ? "standard error" : file.c_str());
    }
    std::printf("warnings %s (bit 0x%x of VARN_LOG_LEVEL)\n",
                (vnlog_level & VARN_LOG_WARNING_BIT) != 0 ? "on" : "off", VARN_LOG_WARNING_BIT);
}

void print_environment() {
    std::printf("# environment\n");
    for (const char *name : {"ACCESSLIST_DEBUG", "VARNMAP_DEBUG", "RELAYED_IP", "VARN_TAILOR"}) {
        const char *value = getenv(name);
        if (value == nullptr)
            std::printf("%s: not set\n", name);
        else
            std::printf("%s=%s\n", name, echo(value).c_str());
    }
}

void run_config(Session &s) {
    std::string err;
    if (!s.configure_host(&err))
        return fail(s, err);
    print_options();
    print_directories(s);
    print_owners(s);
    print_logs();
    std::printf("# library\n");
    if (!s.open(&err)) {
        std::printf("library: not loaded\n");
        return fail(s, err);
    }
    const int *version = static_cast<const int *>(s.symbol("_lib_version"));
    std::printf("library: %s\n", s.loaded_from().c_str());
    if (version != nullptr)
        std::printf("_lib_version: %d\n", *version);
    else
        std::printf("_lib_version: missing\n");
    print_environment();
}

} // namespace

void add_config_verb(CLI::App &app, Session &s) {
    CLI::App *config = app.add_subcommand(
        "config", "print the settings in force: tailor options and where they came from, "
                  "directories, logs, library, environment");
    config->callback([&s] { run_config(s); });
}

} // namespace varnmap
