// The tests' plumbing (support.h).  Nothing here is shared between threads;
// a child process is reaped by the call that started it.
#include "support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "varn_host.h"
#include "varn_stand_in.h"

namespace support {

TempDir::TempDir(const std::string &tag) {
    std::string pattern = "/tmp/" + tag + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = mkdtemp(buffer.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << pattern << ": " << strerror(errno);
    // A failed mkdtemp leaves a path that does not exist: writes fail loudly
    // and the destructor has nothing to remove.
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    std::string p = file(name);
    write_file(p, bytes);
    return p;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return out.good();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(text.substr(pos)); // a torn last line shows up as such
            break;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string> read_lines(const std::string &path) {
    return lines_of(read_file(path));
}

int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

Recording::Recording() {
    varnhost::record(true);
    varnhost::clear_recorded();
}

Recording::~Recording() {
    varnhost::record(false);
}

void Recording::clear() {
    varnhost::clear_recorded();
}

std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const varnhost::Line &line : varnhost::recorded())
        if (line.log == varnhost::Log::event)
            out.push_back(std::to_string(line.level) + " " + line.text);
    return out;
}

std::vector<std::string> warnings() {
    return varnhost::recorded_texts(varnhost::Log::warning);
}

std::vector<std::string> trace_lines() {
    return varnhost::recorded_texts(varnhost::Log::trace);
}

Answer call(varn_callout_fn fn, const std::string &arg) {
    char res[VARN_RES_SIZE];
    memset(res, 'x', sizeof(res));
    memcpy(res, "untouched", 10);
    int res_len = -7;
    int len = static_cast<int>(arg.size());
    int rc = fn(arg.data(), &len, res, &res_len);
    size_t n = strnlen(res, sizeof(res));
    return Answer{rc, n < sizeof(res) ? std::string(res, n) : std::string("(no NUL)"), res_len};
}

bool untouched(const Answer &a) {
    return a.rc == 0 && a.res == "untouched" && a.res_len == -7;
}

bool matched(const Answer &a, const std::string &result) {
    return a.rc == -1 && a.res == result && a.res_len == static_cast<int>(result.size());
}

std::string varnmap_binary() {
    return VARNMAP_TEST_BINARY_DIR "/bin/varnmap";
}

namespace {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

// In the child: the pipes become fds 0-2, the environment is cleaned, and
// the command replaces the process.  Only async-signal-safe calls matter
// here in principle; the test process is single-threaded when it forks.
// The command's default VARN_TMP is below $XDG_RUNTIME_DIR, else
// /tmp/varnmap-UID/: a runtime directory of the test process's own keeps
// what the command makes there out of the user's directories, and goes
// when the test process exits.  Made before the first fork, so that no
// child makes one of its own.
const std::string &runtime_dir() {
    static const TempDir dir("varnmap-runtime");
    return dir.path();
}

[[noreturn]] void exec_child(const Command &c, const std::string &binary, int in, int out,
                             int err) {
    setpgid(0, 0);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // The test process ignores SIGPIPE, and an ignored signal stays ignored
    // across exec: the command gets the default, as from a shell.
    signal(SIGPIPE, SIG_DFL);
    for (const char *name : {"ACCESSLIST_DEBUG", "VARNMAP_DEBUG", "RELAYED_IP", "VARN_TAILOR"})
        unsetenv(name);
    setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    for (const std::string &name : c.unset)
        unsetenv(name.c_str());
    for (const auto &kv : c.env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(binary.c_str())};
    for (const std::string &a : c.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

// Moves bytes between the parent's ends of the pipes until both outputs
// close or the deadline passes; answers false on the deadline.
bool pump(int to_child, int from_out, int from_err, const std::string &input, Outcome *r,
          int64_t deadline) {
    size_t sent = 0;
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    int fds[2] = {from_out, from_err};
    std::string *sinks[2] = {&r->out, &r->err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(p, 3, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i], buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (to_child >= 0 && p[2].revents != 0) {
            ssize_t n = write(to_child, input.data() + sent, input.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR) || sent == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    for (int fd : {fds[0], fds[1], to_child})
        if (fd >= 0)
            close(fd);
    return fds[0] < 0 && fds[1] < 0;
}

// Waits for the child until the deadline; answers its wait status, or -1.
int wait_until(pid_t pid, int64_t deadline) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        if (got < 0 || monotonic_ms() >= deadline)
            return -1;
        usleep(2000);
    }
}

// A pseudo-terminal as a pipe: err[0] the parent's end, err[1] the child's.
// Read from the parent's end, the child's exit shows as EIO, taken as the
// end of the output.
bool open_terminal(int err[2]) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return false;
    }
    const char *name = ptsname(master);
    int slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return false;
    }
    err[0] = master;
    err[1] = slave;
    return true;
}

} // namespace

Outcome run_varnmap(const Command &c) {
    Outcome r;
    std::string binary = varnmap_binary();
    runtime_dir();
    int in[2], out[2] = {-1, c.stdout_fd}, err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || (c.stdout_fd < 0 && pipe2(out, O_CLOEXEC) != 0) ||
        (c.stderr_terminal ? !open_terminal(err) : pipe2(err, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(c, binary, in[0], out[1], err[1]);
    close(in[0]);
    if (c.stdout_fd < 0)
        close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(in[1]);
        if (out[0] >= 0)
            close(out[0]);
        close(err[0]);
        return r;
    }
    // A closed standard input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int64_t deadline = monotonic_ms() + int64_t{c.timeout_seconds} * 1000;
    bool drained = pump(in[1], out[0], err[0], c.input, &r, deadline);
    int status = drained ? wait_until(pid, deadline) : -1;
    if (status == -1) {
        r.timed_out = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "varnmap did not finish within " << c.timeout_seconds << " seconds";
    }
    r.status = status_of(status);
    return r;
}

pid_t start_varnmap(const Command &c, const std::string &log) {
    std::string binary = varnmap_binary();
    runtime_dir();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0)
            _exit(126);
        exec_child(c, binary, in, out, out);
    }
    EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
    return pid;
}

Outcome run_varnmap(const std::vector<std::string> &args) {
    Command c;
    c.args = args;
    return run_varnmap(c);
}

int reap(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status_of(status);
}

Gate::Gate() {
    EXPECT_EQ(pipe(fd_), 0) << strerror(errno);
}

Gate::~Gate() {
    for (int &fd : fd_)
        if (fd >= 0)
            close(fd);
}

void Gate::open(int n) {
    std::string bytes(static_cast<size_t>(n), 'g');
    EXPECT_EQ(::write(fd_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(n));
}

void Gate::release_all() {
    if (fd_[1] >= 0)
        close(fd_[1]);
    fd_[1] = -1;
}

bool Gate::wait() {
    char c = 0;
    return ::read(fd_[0], &c, 1) == 1;
}

void Gate::child_side() {
    release_all();
}

void Gate::parent_side() {
    if (fd_[0] >= 0)
        close(fd_[0]);
    fd_[0] = -1;
}

int unique_context(int base) {
    // 256 a process before they repeat: a test binary run as one process
    // (not one per test, as ctest runs it) asks for more than 16, and a
    // repeated context finds the table an earlier test left registered.
    static std::atomic<int> serial{0};
    return base + (getpid() % 1000000) * 256 + serial++ % 256;
}

} // namespace support
