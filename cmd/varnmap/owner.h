// The one user that owns the shared state: the map files under VARN_TMP,
// the table semaphores and holder records under /dev/shm, and the logs.
// Every process that shares a context must run as that user: semaphore
// names are machine-wide, whatever VARN_TMP says, and the library refuses
// another user's map file and holder record (a root process would make
// files that a server running as nobody cannot open).
//
// The tailor option VARN_USER names the owner.  Run as root with it set,
// every verb drops to that user and its groups before it reads the tailor's
// logs or touches a table, so that what it creates belongs to the owner;
// `varnmap policy` drops only after it has bound its socket and opened its
// logs (which it then gives to the owner).  A verb that writes shared state
// refuses, in one line, when a file of it that exists belongs to another
// user than the one it runs as; one that only reads says so and goes on.
#ifndef VARNMAP_OWNER_H
#define VARNMAP_OWNER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace varnmap {

class Session;

// A user of the system, as the drop needs it.
struct OwnerUser {
    uid_t uid = 0;
    gid_t gid = 0; // the user's primary group
    std::string name;
};

// USER (a name, or a number) looked up; false with *error when unknown.
bool owner_lookup(const std::string &user, OwnerUser *out, std::string *error);

// Drops from root to `u`: its groups (initgroups), its group, its user, in
// that order, each checked, then checks that root cannot be had back.
// False with *error: the caller must not go on.
bool owner_drop(const OwnerUser &u, std::string *error);

// The name of a user, else "uid N".
std::string owner_name(uid_t uid);

// A file of the shared state that exists, and who owns it.
struct SharedFile {
    std::string what; // "event log", "VARN_TMP directory", "map file", "semaphore", ...
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode; // type and permission bits (lstat)
};

// Whether the user `uid` may write `f` (a directory: make files in it) by
// its owner or its mode, the group counted by the user's primary group.
bool owner_may_write(const SharedFile &f, uid_t uid);

// The files of the shared state that `options` (tailor options) name and
// that exist: the three logs, VARN_TMP's directory, the map files under
// VARN_TMP with their side files, and the semaphore and holder record of
// each context that has a map file there.  A VARN_TMP left to its built-in
// default (a directory of the user's own) is not looked at.
std::vector<SharedFile> owner_shared_files(const std::map<std::string, std::string> &options);

// Before the host is configured: takes the owner from --user (s.user) or
// VARN_USER, drops to it when running as root (unless s.drop_late), and
// checks the shared files against the user the verb will run as.  A verb
// that writes (s.writes_shared) is refused, false with the one line in
// *error; one that reads gets a note on standard error, and one that reads
// tables (s.reads_tables), run as root, reads them as their owner.
bool owner_take_over(Session &s, const std::map<std::string, std::string> &options,
                     std::string *error);

// After the host is configured, for a verb that drops late: gives the log
// files that root owns (just made, or left by a command run as root) to
// the owner.  False with *error when a log cannot be given.
bool owner_give_logs(const Session &s, std::string *error);

} // namespace varnmap

#endif
