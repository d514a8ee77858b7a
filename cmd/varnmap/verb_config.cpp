// config: the settings in force, as `postconf -n` shows a mail server's:
// the tailor file used, every option with its value and where it came
// from, the directories VARN_TABLE and VARN_TMP name and whether the
// library can use them, where each log goes, the library loaded and its
// _lib_version, and the environment switches the library reads.  It loads
// the library (as every call would) but calls nothing in it.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "varn_host.h"
#include "varn_stand_in.h"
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
    // The library's own options that the tailor leaves to its defaults.
    for (const char *name :
         {"VARN_TABLE", "VARN_THROTTLE_TABLES", "VARN_THROTTLE_MAX_HOLD", "VARN_THROTTLE_REDIS",
          "VARN_THROTTLE_IPV6_PREFIX", "VARN_THROTTLE_SLOTS"}) {
        if (varn_read_tailor(name) == nullptr)
            std::printf("# %s not set: the library's default\n", name);
    }
}

void print_directories() {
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
                    directory_state(prefix_directory(tmp), true).c_str());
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
    print_directories();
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
