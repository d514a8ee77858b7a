// Loading the library: --library names it; otherwise the libvarnmap.so in the
// command's own directory (the build tree keeps both there); otherwise the
// installed one.  RTLD_NOW makes a missing host service fail here, at load,
// with dlerror's message, rather than in the middle of a call.
#include "session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <climits>

#include "varn_stand_in.h"

#ifndef VARNMAP_INSTALLED_LIBRARY
#define VARNMAP_INSTALLED_LIBRARY "libvarnmap.so"
#endif

namespace varnmap {

namespace {

std::string beside_self() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "";
    std::string self(path, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return "";
    std::string candidate = self.substr(0, slash + 1) + "libvarnmap.so";
    return access(candidate.c_str(), R_OK) == 0 ? candidate : "";
}

} // namespace

bool Session::configure_host(std::string *error) {
    if (host_ready_)
        return true;
    if (!varnhost::configure(tailor_path.empty() ? nullptr : tailor_path.c_str(), error))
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
        path = beside_self();
    if (path.empty())
        path = VARNMAP_INSTALLED_LIBRARY;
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

void fail(Session &s, const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "varnmap: %s\n", message.c_str());
    s.exit_status = 1;
}

} // namespace varnmap
