// Reports: what came of each arrival of a run, as the summary table, one
// CSV row per arrival, and a plot of each client's accepted, held and
// rejected connections per simulated minute, drawn by gnuplot.  Nothing
// here runs the library; the output paths are checked before a run
// (check_output_path, check_plot) so that a long run is not wasted on a
// file that cannot be written.
#include "simulate/simulate.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a finished run and the options it was made with into text and files. The summary, the CSV
// rows and the plot data each walk the run's probes and use a probe's client index to find its
// entry in the options, so both arguments must belong to the same run. Each text is built whole in
// memory before it is written. The plot goes further: data and a script go into a temporary
// directory, gnuplot runs there as a child process, and the finished image is read back and
// written to the caller's path. Functions that can fail return false with a one-line message in
// *error.
extern char **environ;

namespace varnmap {

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The words end up in the CSV's outcome column.
const char *outcome_name(sim_outcome o) {
    switch (o) {
    case sim_outcome::accepted:
        return "accepted";
    case sim_outcome::held:
        return "held";
    case sim_outcome::rejected:
        return "rejected";
    }
    return "?";
}

// P is shown after clamping, as the run applied it; the other four are shown as given. Five ints
// of at most 11 characters plus the 14 of the format make 69, well within the buffer.
std::string parameters(const sim_options &o) {
    char text[128];
    std::snprintf(text, sizeof(text), "P=%d S=%d B=%d L=%d R=%d", sim_period(o), o.slowdown,
                  o.blocking, o.linger, o.rate);
    return text;
}

// Replaces what the file held. A failure partway leaves a partial file behind.
bool write_file(const std::string &path, const std::string &bytes, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Saved at once, because the fclose below may change errno before the message is built.
    int saved = errno;
    // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
    // The file is closed even after a failed fwrite, and then the earlier error is the one kept.
    if (f != nullptr && std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        *error = "cannot write " + path + ": " + std::strerror(saved);
    return ok;
}

// *bytes is cleared only once the file is open, so a failed open leaves it as it was.
bool read_file(const std::string &path, std::string *bytes) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char buffer[65536];
    size_t n;
    bytes->clear();
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes->append(buffer, n);
    std::fclose(f);
    return true;
}

} // namespace

std::string format_summary(const sim_options &options, const sim_run &run) {
    struct tally {
        long long connections = 0, accepted = 0, held = 0, hold_sum = 0, rejected = 0;
        int longest = 0;
    };
    // One tally per client of the options, not per client seen, so a client without arrivals still
    // gets a row of zeros.
    std::vector<tally> t(options.clients.size());
    for (const sim_probe &p : run.probes) {
        tally &c = t[p.client];
        c.connections++;
        c.accepted += p.outcome == sim_outcome::accepted;
        c.rejected += p.outcome == sim_outcome::rejected;
        if (p.outcome == sim_outcome::held) {
            c.held++;
            c.hold_sum += p.wait;
            c.longest = std::max(c.longest, p.wait);
        }
    }
    // 6 is the length of the heading "client"; a longer address widens the column for all rows.
    int width = 6;
    for (const sim_client &c : options.clients)
        width = std::max(width, static_cast<int>(c.address.size()));
    char line[512];
    std::snprintf(line, sizeof(line), "%lld simulated seconds, %d ticks a second, %s\n",
                  options.duration, run.ticks, parameters(options).c_str());
    std::string out = line;
    // The most let through in any window: the target's, else one sample.
    long long window = options.window > 0 ? options.window : 1LL << sim_period(options);
    // The default window's shift is defined because sim_period stays within 0..30: P = 7 gives 128
    // seconds. The result is indexed by client, like t.
    std::vector<long long> most = most_in_windows(run, t.size(), window);
    std::string most_title = "most in " + window_text(window);
    // These column widths must match those of the row format below, or the headings drift off
    // their numbers.
    std::snprintf(line, sizeof(line), "%-*s %11s %9s %6s %10s %13s %9s %12s\n", width, "client",
                  "connections", "accepted", "held", "mean hold", "longest hold", "rejected",
                  most_title.c_str());
    out += line;
    for (size_t i = 0; i < t.size(); i++) {
        const tally &c = t[i];
        std::string mean = "-", longest = "-";
        // Without a held connection there is no mean, and the test also keeps the division from
        // zero. Holds of 2 and 5 seconds give "3.50" and "5".
        if (c.held > 0) {
            char m[32];
            std::snprintf(m, sizeof(m), "%.2f", static_cast<double>(c.hold_sum) / c.held);
            mean = m;
            longest = std::to_string(c.longest);
        }
        std::snprintf(line, sizeof(line), "%-*s %11lld %9lld %6lld %10s %13s %9lld %12lld\n", width,
                      options.clients[i].address.c_str(), c.connections, c.accepted, c.held,
                      mean.c_str(), longest.c_str(), c.rejected, most[i]);
        out += line;
    }
    return out;
}

// The time is the second of arrival, not that of evaluation. A probe arriving in second 12 and
// held for 3 ends its row with "12,held,3"; a rejected one has wait -1.
std::string format_csv(const sim_options &options, const sim_run &run) {
    std::string out = "client,time,outcome,wait\n";
    for (const sim_probe &p : run.probes) {
        out += options.clients[p.client].address + "," + std::to_string(p.second) + "," +
               outcome_name(p.outcome) + "," + std::to_string(p.wait) + "\n";
    }
    return out;
}

bool write_csv(const std::string &path, const sim_options &options, const sim_run &run,
               std::string *error) {
    std::string out = format_csv(options, run);
    // "-" stands for standard output, so it never names a file here.
    if (path != "-")
        return write_file(path, out, error);
    bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
    // The flush comes first in the expression so that it runs even after a short fwrite; errors of
    // buffered output show up here.
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok)
        *error =
            std::string("cannot write the CSV rows to standard output: ") + std::strerror(errno);
    return ok;
}

bool check_output_path(const std::string &path, std::string *error) {
    if (path.empty()) {
        *error = "an output file needs a name";
        return false;
    }
    struct stat st;
    // An existing file is judged by its own permissions, since writing it in place needs no right
    // to its directory. When stat fails, the directory is judged instead.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write " + path + ": it is a directory";
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    size_t slash = path.rfind('/');
    // "x.csv" gives ".", "/x.csv" gives "/", and "out/x.csv" gives "out".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Creating a file needs both write and search permission on the directory. ENOTDIR is set by
    // hand because stat succeeded and left no errno.
    int fault = 0;
    if (::stat(dir.c_str(), &st) != 0)
        fault = errno;
    else if (!S_ISDIR(st.st_mode))
        fault = ENOTDIR;
    else if (::access(dir.c_str(), W_OK | X_OK) != 0)
        fault = errno;
    if (fault != 0)
        *error = "cannot write " + path + ": " + std::strerror(fault);
    return fault == 0;
}

namespace {

// The full path of an executable `name` on $PATH, or "".
std::string find_on_path(const char *name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        // When no colon is left, the count is npos and substr takes the rest. An empty entry means
        // the current directory: "/usr/bin::/bin" tries "/usr/bin", "." and "/bin".
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return "";
        start = colon + 1;
    }
}

// gnuplot's terminal for the plot file's extension, or "".
std::string plot_terminal(const std::string &path) {
    // The comparison is case-sensitive, and a bare ".png" with no name before it gives "", which
    // check_plot refuses.
    std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : "";
    return ext == ".png" ? "pngcairo" : ext == ".svg" ? "svg" : "";
}

// Per client, one block of "minute accepted held rejected" rows; blocks are
// separated by two blank lines, gnuplot's `index`.
std::string plot_data(const sim_options &options, const sim_run &run) {
    // Rounded up so that a last partial minute has its row: 90 seconds make 2 minutes. plot_script
    // must use the same count for its x range.
    long long minutes = (options.duration + 59) / 60;
    std::vector<std::vector<long long>> counts(options.clients.size(),
                                               std::vector<long long>(minutes * 3, 0));
    // The column comes from the enumerator's value, so accepted, held and rejected must stay 0, 1
    // and 2. A held probe in second 125 lands in slot 125 / 60 * 3 + 1 = 7. Each second must lie
    // below the duration, or the slot is outside the table.
    for (const sim_probe &p : run.probes)
        counts[p.client][p.second / 60 * 3 + static_cast<int>(p.outcome)]++;
    std::string out;
    for (size_t c = 0; c < counts.size(); c++) {
        out += "# " + options.clients[c].address + "\n";
        for (long long m = 0; m < minutes; m++) {
            out += std::to_string(m) + " " + std::to_string(counts[c][m * 3]) + " " +
                   std::to_string(counts[c][m * 3 + 1]) + " " +
                   std::to_string(counts[c][m * 3 + 2]) + "\n";
        }
        out += "\n\n";
    }
    return out;
}

// Stacked boxes per minute: accepted at the bottom, held, then rejected.
std::string plot_script(const sim_options &options, const std::string &terminal,
                        const std::string &dir, const std::string &image) {
    size_t n = options.clients.size();
    long long minutes = (options.duration + 59) / 60;
    // Each client's panel adds 260 pixels to the height: two clients make 640. With noenhanced,
    // characters such as "_" in an address are drawn as they are.
    std::string s =
        "set terminal " + terminal + " size 960," + std::to_string(120 + 260 * n) + " noenhanced\n";
    s += "set output '" + image + "'\n";
    s += "set multiplot layout " + std::to_string(n) + ",1 title '" + parameters(options) + "'\n";
    s += "set style fill solid 0.85 border -1\nset boxwidth 0.8\n";
    s += "set xlabel 'simulated minute'\nset ylabel 'connections'\n";
    s += "set key outside right top\nset yrange [0:*]\nset offsets 0, 0, graph 0.08, 0\n";
    // Boxes are centred on whole minutes, so half a minute is added on the left and the last box
    // still fits: 60 minutes span -0.5 to 59.5.
    s += "set xrange [-0.5:" + std::to_string(minutes) + "-0.5]\n";
    for (size_t c = 0; c < n; c++) {
        std::string data = "'" + dir + "/data.txt' index " + std::to_string(c);
        s += "set title '" + options.clients[c].address + "'\n";
        // Gnuplot paints later boxes over earlier ones, so the tallest sum must come first. Counts
        // of 5, 2 and 1 draw red up to 8, orange over it up to 7 and green up to 5.
        s += "plot " + data +
             " using 1:($2+$3+$4) with boxes lc rgb '#d62728' title 'rejected', \\\n";
        s += "     " + data + " using 1:($2+$3) with boxes lc rgb '#ff7f0e' title 'held', \\\n";
        s += "     " + data + " using 1:2 with boxes lc rgb '#2ca02c' title 'accepted'\n";
    }
    s += "unset multiplot\n";
    return s;
}

bool run_gnuplot(const std::string &gnuplot, const std::string &script, std::string *error) {
    // The script path is passed as an argument of its own, with no shell to split or expand it.
    char *argv[] = {const_cast<char *>("gnuplot"), const_cast<char *>(script.c_str()), nullptr};
    pid_t pid;
    // Our buffered output goes out before anything gnuplot prints, which keeps the two in order.
    std::fflush(stdout);
    // posix_spawn returns the error number itself instead of setting errno.
    int rc = posix_spawn(&pid, gnuplot.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        *error = "cannot run " + gnuplot + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait; it is then repeated so that the child is still reaped and
    // its status read.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = WIFEXITED(status)
                     ? "gnuplot failed with exit status " + std::to_string(WEXITSTATUS(status))
                     : "gnuplot was killed by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    return true;
}

} // namespace

bool check_plot(const std::string &path, std::string *error) {
    if (plot_terminal(path).empty()) {
        *error = "plot file " + path + " must end in .png or .svg";
        return false;
    }
    if (find_on_path("gnuplot").empty()) {
        *error = "gnuplot not found; install gnuplot-nox";
        return false;
    }
    return true;
}

bool write_plot(const std::string &path, const sim_options &options, const sim_run &run,
                std::string *error) {
    if (!check_plot(path, error))
        return false;
    // check_plot has made sure that the path is longer than four characters, so this substr cannot
    // throw.
    std::string ext = path.substr(path.size() - 4);
    std::string terminal = plot_terminal(path);
    std::string gnuplot = find_on_path("gnuplot");
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnmap-plot.XXXXXX";
    // mkdtemp replaces the six X's inside dir itself, so the paths below must be built after this
    // call.
    if (mkdtemp(&dir[0]) == nullptr) {
        *error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    // gnuplot draws inside the temporary directory, so no path of the
    // caller's has to be quoted for it; the image is copied out afterwards.
    std::string image = dir + "/plot" + ext, script = dir + "/plot.gp", bytes;
    // The chain stops at the first failure, so *error keeps that step's message.
    bool ok = write_file(dir + "/data.txt", plot_data(options, run), error) &&
              write_file(script, plot_script(options, terminal, dir, image), error) &&
              run_gnuplot(gnuplot, script, error);
    if (ok && !read_file(image, &bytes)) {
        *error = "gnuplot wrote no " + image;
        ok = false;
    }
    // The caller's file is touched only once the whole image is in memory; a failed gnuplot leaves
    // an earlier plot in place.
    ok = ok && write_file(path, bytes, error);
    // Runs after success and failure alike. Only one of the two image names can exist, and
    // unlinking a missing file does no harm. rmdir removes only an empty directory, so any new
    // temporary file must be added to this list.
    for (const char *name : {"/data.txt", "/plot.gp", "/plot.png", "/plot.svg"})
        ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
    return ok;
}

} // namespace varnmap
