// See owner.h.  The map file's name rules and the semaphore's files are
// the core's (throttle_map.h, throttle_attach.h); this file only looks at
// who owns what they name.
#include "owner.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "session.h"
#include "throttle_attach.h"
#include "varn_stand_in.h"

namespace varnmap {

namespace {

// The directory part of a prefix option ("dir" of "dir/" or "dir/pre"),
// "." when it names none.
std::string owner_directory(const std::string &prefix) {
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

void owner_add(std::vector<SharedFile> *out, const std::string &what, const std::string &path) {
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0)
        out->push_back(SharedFile{what, path, st.st_uid, st.st_gid, st.st_mode});
}

// The map files and side files under the VARN_TMP value `tmp`, with the
// contexts of the map files.
void owner_add_tables(std::vector<SharedFile> *out, const std::string &tmp) {
    std::string dir = owner_directory(tmp);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::set<int> contexts;
    std::vector<std::string> keys;
    std::string base = dir == "/" ? "/" : dir + "/";
    while (struct dirent *e = readdir(d)) {
        std::string path = base + e->d_name;
        int context = 0;
        if (_throttle_map_context(tmp.c_str(), path.c_str(), &context)) {
            owner_add(out, "map file", path);
            contexts.insert(context);
        }
    }
    closedir(d);
    for (int context : contexts) {
        char name[_throttle_name_max + 1];
        if (_throttle_keys_name(tmp.c_str(), context, name) <= _throttle_name_max)
            owner_add(out, "map side file", name);
        throttle_shm_files_t files;
        _throttle_shm_files(context, &files);
        owner_add(out, "semaphore", files.semaphore);
        owner_add(out, "holder record", files.holder);
    }
}

// How to run as `owner`, as the end of a line.
std::string owner_remedy(const std::string &owner) {
    return "run it as " + owner + " (VARN_USER=" + owner +
           " in the tailor, varnmap policy --user " + owner + ", or sudo -u " + owner +
           " varnmap ...)";
}

// The one line for a file of another user than `uid`.  With an owner
// named (VARN_USER) the file is the stray one; without, the verb is.
std::string owner_conflict(const SharedFile &f, uid_t uid, bool named) {
    std::string whose = owner_name(f.uid), self = owner_name(uid);
    if (named)
        return f.what + " " + f.path + " belongs to " + whose + ", not to " + self +
               " (VARN_USER) who owns the shared state: give it to " + self + " (chown " + self +
               " " + f.path + ") or remove it while no process uses it";
    return f.what + " " + f.path + " belongs to " + whose + ", and this command runs as " + self +
           ": " + owner_remedy(whose);
}

// The owner the verb runs for: --user, else VARN_USER, else none.
bool owner_choose(Session &s, const std::map<std::string, std::string> &options,
                  std::string *error) {
    auto it = options.find("VARN_USER");
    std::string tailor = it == options.end() ? "" : it->second;
    if (!s.user.empty() && !tailor.empty() && s.user != tailor) {
        *error = "--user " + s.user + " is not VARN_USER=" + tailor +
                 " of the tailor: the shared state has one owner";
        return false;
    }
    std::string user = s.user.empty() ? tailor : s.user;
    s.has_owner = !user.empty();
    return !s.has_owner || owner_lookup(user, &s.owner, error);
}

// Root reading another user's state reads it as that user, as the server
// of that user sees it: the core refuses another user's map file and
// holder record, as the library does.
bool owner_read_as(const SharedFile &f, std::string *error) {
    OwnerUser u;
    std::string name = owner_name(f.uid);
    if (!owner_lookup(std::to_string(static_cast<unsigned long>(f.uid)), &u, error) ||
        !owner_drop(u, error))
        return false;
    complain("note: " + f.what + " " + f.path + " belongs to " + name + ": read as " + name +
             " (VARN_USER=" + name + " in the tailor makes every verb run as " + name + ")");
    return true;
}

} // namespace

bool owner_lookup(const std::string &user, OwnerUser *out, std::string *error) {
    errno = 0;
    struct passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr && !user.empty() && user.find_first_not_of("0123456789") == std::string::npos)
        pw = getpwuid(static_cast<uid_t>(strtoul(user.c_str(), nullptr, 10)));
    if (pw == nullptr) {
        *error = "no user " + echo(user) + " on this system";
        return false;
    }
    out->uid = pw->pw_uid;
    out->gid = pw->pw_gid;
    out->name = pw->pw_name;
    return true;
}

bool owner_drop(const OwnerUser &u, std::string *error) {
    std::string to = " (to run as " + u.name + "): ";
    if (initgroups(u.name.c_str(), u.gid) != 0) {
        *error = "cannot take the groups of " + u.name + to + std::strerror(errno);
        return false;
    }
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) {
        *error = "cannot change user" + to + std::strerror(errno);
        return false;
    }
    if (u.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        *error = "root could be had back after changing user" + to + "refusing to go on";
        return false;
    }
    if (getuid() != u.uid || geteuid() != u.uid || getgid() != u.gid || getegid() != u.gid) {
        *error = "the change of user did not take" + to + "refusing to go on";
        return false;
    }
    // Root's runtime directory is of no use to the owner (the built-in
    // VARN_TMP would be looked for there).
    unsetenv("XDG_RUNTIME_DIR");
    return true;
}

bool owner_may_write(const SharedFile &f, uid_t uid) {
    if (f.uid == uid || (f.mode & S_IWOTH) != 0)
        return true;
    struct passwd *pw = getpwuid(uid);
    return (f.mode & S_IWGRP) != 0 && pw != nullptr && pw->pw_gid == f.gid;
}

std::string owner_name(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    if (pw != nullptr)
        return pw->pw_name;
    return "uid " + std::to_string(static_cast<unsigned long>(uid));
}

std::vector<SharedFile> owner_shared_files(const std::map<std::string, std::string> &options) {
    std::vector<SharedFile> out;
    const struct {
        const char *option, *what;
    } logs[] = {{"VARN_EVENT_LOG", "event log"},
                {"VARN_TRACE_LOG", "trace log"},
                {"VARN_WARNING_LOG", "warning log"}};
    for (const auto &l : logs) {
        auto it = options.find(l.option);
        struct stat st;
        if (it == options.end() || it->second.empty())
            continue;
        // A log not made yet will be made in its directory, by this user.
        if (lstat(it->second.c_str(), &st) == 0)
            owner_add(&out, l.what, it->second);
        else
            owner_add(&out, std::string("directory of the ") + l.what, owner_directory(it->second));
    }
    auto tmp = options.find("VARN_TMP");
    if (tmp != options.end() && !tmp->second.empty()) {
        owner_add(&out, "VARN_TMP directory", owner_directory(tmp->second));
        owner_add_tables(&out, tmp->second);
    }
    return out;
}

bool owner_take_over(Session &s, const std::map<std::string, std::string> &options,
                     std::string *error) {
    if (!owner_choose(s, options, error))
        return false;
    uid_t self = geteuid();
    if (s.has_owner && self == 0 && s.drop_late && options.count("VARN_TMP") == 0) {
        *error = "the tailor sets VARN_USER or --user is given, but not VARN_TMP: the built-in "
                 "VARN_TMP is a directory of the user that starts the command, not of " +
                 s.owner.name;
        return false;
    }
    // Root drops now, before anything is opened; a late drop waits for
    // the socket.  Another user than the owner cannot become it.
    if (s.has_owner && self == 0 && s.owner.uid != 0 && !s.drop_late) {
        if (!owner_drop(s.owner, error))
            return false;
        self = s.owner.uid;
    } else if (s.has_owner && self != 0 && self != s.owner.uid) {
        std::string line = "the shared state belongs to " + s.owner.name +
                           " (VARN_USER), and this command runs as " + owner_name(self) + ": " +
                           owner_remedy(s.owner.name);
        if (s.writes_shared) {
            *error = line;
            return false;
        }
        // One note: the files are then all another user's.
        complain("note: " + line);
        return true;
    }
    uid_t as = s.has_owner ? s.owner.uid : self;
    for (const SharedFile &f : owner_shared_files(options)) {
        // A directory open to the user (/tmp, a group's) is no conflict:
        // what is made in it is the user's own.
        if (f.uid == as || (S_ISDIR(f.mode) && owner_may_write(f, as)))
            continue;
        // A log that root made is the owner's once a late drop gives it.
        bool given = s.drop_late && self == 0 && f.uid == 0 && S_ISREG(f.mode) &&
                     f.what.find(" log") != std::string::npos;
        if (given)
            continue;
        std::string line = owner_conflict(f, as, s.has_owner);
        if (s.writes_shared) {
            *error = line;
            return false;
        }
        if (self == 0 && !s.has_owner && s.reads_tables)
            return owner_read_as(f, error);
        complain("note: " + line + "; what is shown is read from it");
        break;
    }
    return true;
}

bool owner_give_logs(const Session &s, std::string *error) {
    if (!s.drop_late || !s.has_owner || geteuid() != 0)
        return true;
    for (varnhost::Log log : {varnhost::Log::event, varnhost::Log::trace, varnhost::Log::warning}) {
        std::string path = varnhost::log_file(log);
        struct stat st;
        if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
            continue;
        if (chown(path.c_str(), s.owner.uid, s.owner.gid) != 0) {
            *error =
                "cannot give log " + path + " to " + s.owner.name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace varnmap
