// What every verb of varnmap shares: the global options, the stand-in host's
// configuration and the library loaded with dlopen(), as a real host loads it.
#ifndef VARNMAP_SESSION_H
#define VARNMAP_SESSION_H

#include <map>
#include <string>

#include "owner.h"
#include "varnmap.h" // varn_callout_fn, the callout form of the routines

namespace varnmap {

class Session {
  public:
    std::string library_path; // --library, empty: beside the command, else installed
    std::string tailor_path;  // --tailor, empty: $VARN_TAILOR, else defaults

    // The owner of the shared state (owner.h), set by a verb before it
    // configures the host: `user` is policy's --user, `drop_late` keeps
    // root until the verb drops itself (after binding its socket), and
    // `writes_shared` makes another user's file a refusal, not a note;
    // `reads_tables` lets root read another user's tables as that user.
    std::string user;
    bool drop_late = false;
    bool writes_shared = false;
    bool reads_tables = false;
    // What configure_host() found: whether an owner is named, and who.
    bool has_owner = false;
    OwnerUser owner;

    // Configures the host from the tailor options, having first taken on
    // the owner of the shared state (owner_take_over).  False with *error set
    // when the tailor file cannot be read.
    bool configure_host(std::string *error);

    // Configures the host and loads the library (once).  False with *error
    // set (dlerror's text included) when either fails.
    bool open(std::string *error);

    // The routine of that name in the loaded library, or null (dlsym).
    void *symbol(const char *name) const;

    // The path the library was loaded from, after a successful open().
    const std::string &loaded_from() const { return loaded_; }

    // The status the command exits with; a verb sets it when it fails.
    int exit_status = 0;

    // Set once standard output has failed and that was told.
    bool output_failed = false;

    // The exit status of a usage error, per verb (keyed by its parser),
    // where it is not 1.
    std::map<const void *, int> usage_status;

  private:
    void *handle_ = nullptr;
    bool host_ready_ = false;
    std::string loaded_;
};

// Prints "varnmap: MESSAGE" as one line on standard error (control bytes
// shown as '?') and sets the exit status, 1 unless a verb documents another.
void fail(Session &s, const std::string &message, int status = 1);

// Prints "varnmap: MESSAGE" as fail() does, without touching the status.
void complain(const std::string &message);

// User input as quoted in a message: at most 80 bytes of it (then "..."),
// control bytes shown as '?', as the logs show them.
std::string echo(const std::string &input);

// False, after telling so once with status 1, when standard output has
// failed (a full disk, a closed pipe).  Flushes it first when `flush`.
bool output_ok(Session &s, bool flush = false);

} // namespace varnmap

#endif
