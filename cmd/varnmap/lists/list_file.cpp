// See list_file.h.
#include "lists/list_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "varn_host.h"

namespace varnmap {

const char *list_routine(ListKind kind) {
    switch (kind) {
    case ListKind::ci:
        return "vnmap_is_in_cilist";
    case ListKind::address:
        return "vnmap_is_in_list_of_ip";
    case ListKind::plain:
        break;
    }
    // Reached for plain and for a value outside the enumerators, so a routine name always comes
    // back.
    return "vnmap_is_in_list";
}

bool expand_list_name(Session &s, const std::string &name, std::string *path, std::string *error) {
    // Must precede os_get_tailors, whose expansion relies on the host's settings.
    if (!s.configure_host(error))
        return false;
    vstring expanded{};
    // An empty expansion counts as a failure too; past this check the length lies within body, so
    // the cast and the copy below stay in bounds.
    if (os_get_tailors(name.c_str(), &expanded) == 0 || expanded.length <= 0 ||
        expanded.length > static_cast<int>(sizeof(expanded.body))) {
        *error = "cannot expand list name " + echo(name) + " (longer than " +
                 std::to_string(sizeof(expanded.body)) + " bytes?)";
        return false;
    }
    path->assign(expanded.body, static_cast<size_t>(expanded.length));
    return true;
}

bool list_readable(const std::string &path, std::string *error) {
    // O_NONBLOCK: a FIFO in the list's place must not hang the command.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    // The first failure wins: open's errno, then fstat's, then EISDIR, since a directory opens
    // read-only without error. Saved here because close() may change errno.
    int err = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // err is tested first because st is unset when open or fstat failed. A FIFO leaves err at 0
    // and gets the "not a regular file" text.
    bool regular = err == 0 && S_ISREG(st.st_mode);
    if (fd >= 0)
        close(fd);
    if (regular)
        return true;
    *error = "cannot read list " + echo(path) + ": " +
             (err != 0 ? std::strerror(err) : "not a regular file");
    return false;
}

bool list_argument(const std::string &key, const std::string &name, const std::string &result,
                   std::string *argument) {
    // Neither a letter nor a digit, so that the callout takes it as the
    // separator; the more common ones in keys come last.
    static const char separators[] = "|;,#!%&*+=~^`'\"<>?$@\\/ \t-_.:";
    for (const char *c = separators; *c != '\0'; c++) {
        if (key.find(*c) != std::string::npos || name.find(*c) != std::string::npos ||
            result.find(*c) != std::string::npos)
            continue;
        *argument = std::string(1, *c) + key + *c + name + *c + result;
        return true;
    }
    // Every candidate occurs in one of the three; *argument is left as it was.
    return false;
}

} // namespace varnmap
