// Loading the library: --library names it; otherwise the libvarnmap.so in the
// command's own directory (the build tree keeps both there); otherwise the
// one installed with the command, in ../LIBDIR beside it.  RTLD_NOW makes a missing host service
// fail here, at load, with dlerror's message, rather than in the middle of a call.
#include "session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "varn_stand_in.h"

#ifndef VARNMAP_LIBDIR_FROM_BIN
#define VARNMAP_LIBDIR_FROM_BIN "../lib"
#endif

namespace varnmap {

namespace {

// Bytes of user input quoted in a message, and of a whole message.
constexpr size_t echo_max = 80;
constexpr size_t message_max = 1024;

// The directory of the running command, with its '/'; empty if unknown.
std::string own_directory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "";
    std::string self(path, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

// The library the command was built or installed with: beside it (the
// build tree), else in the library directory of its own prefix (an
// installed tree, wherever it was installed).
std::string own_library() {
    std::string dir = own_directory();
    if (dir.empty())
        return "";
    for (const std::string &candidate :
         {dir + "libvarnmap.so", dir + VARNMAP_LIBDIR_FROM_BIN "/libvarnmap.so.1"}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "";
}

} // namespace

bool Session::configure_host(std::string *error) {
    if (host_ready_)
        return true;
    const char *path = tailor_path.empty() ? nullptr : tailor_path.c_str();
    std::map<std::string, std::string> options;
    if (!varnhost::read_tailor_file(path, &options, error) ||
        !owner_take_over(*this, options, error) || !varnhost::configure(path, error) ||
        !owner_give_logs(*this, error))
        return false;
    host_ready_ = true;
    return true;
}

bool Session::open(std::string *error) {
    if (handle_ != nullptr)
        return true;
    if (!configure_host(error))
        return false;
    std::string path = library_path;
    if (path.empty())
        path = own_library();
    // Else the dynamic loader's search (the run path, then the system's).
    if (path.empty())
        path = "libvarnmap.so.1";
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror();
        *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    loaded_ = path;
    return true;
}

void *Session::symbol(const char *name) const {
    if (handle_ == nullptr)
        return nullptr;
    return dlsym(handle_, name);
}

void complain(const std::string &message) {
    // A message is bounded as a log line is, and is one line whatever the
    // texts that went into it hold.
    std::string line = "varnmap: ";
    for (size_t i = 0; i < message.size() && line.size() < message_max; i++) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        line += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void fail(Session &s, const std::string &message, int status) {
    complain(message);
    s.exit_status = status;
}

std::string echo(const std::string &input) {
    std::string out;
    for (size_t i = 0; i < input.size() && i < echo_max; i++) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (input.size() > echo_max)
        out += "...";
    return out;
}

bool output_ok(Session &s, bool flush) {
    if (s.output_failed)
        return false;
    bool failed_before = std::ferror(stdout) != 0;
    if (!failed_before) {
        if (!flush)
            return true;
        errno = 0;
        if (std::fflush(stdout) == 0 && !std::ferror(stdout))
            return true;
    }
    // The write that failed set errno; stdio keeps only its error flag, so
    // a reason is given only when errno still holds a write's error.
    int err = errno;
    bool write_error = err == EPIPE || err == ENOSPC || err == EDQUOT || err == EFBIG ||
                       err == EIO || err == EBADF;
    s.output_failed = true;
    fail(s, std::string("cannot write standard output") +
                (write_error ? std::string(": ") + std::strerror(err) : std::string()));
    return false;
}

} // namespace varnmap
