// Tests of the stand-in host: tailor file parsing and defaults, name
// expansion, map_open's private copies, and the three logs written from many
// threads and from forked processes at once.  Each test runs in a process
// of its own (gtest_discover_tests): the host's options are process-wide.
#include "support.h"
#include "varn_host.h"
#include "varn_stand_in.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::lines_of;
using support::read_file;

// Gives each test a scratch directory and an environment that points the host into it. The tests
// then drive the host through its public calls and check the values read back, the files left and
// the lines logged.
class HostTest : public ::testing::Test {
  protected:
    // VARN_TAILOR is cleared because configure(nullptr) reads the file it names: a value inherited
    // from the caller's shell would otherwise decide what the tests see.
    void SetUp() override {
        dir_ = tmp_.path();
        unsetenv("VARN_TAILOR");
        // Keep the default VARN_TMP inside the test's own directory.
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    // Runs after a failed ASSERT as well, so a test that stops halfway does not leave recording
    // switched on.
    void TearDown() override { varnhost::record(false); }

    // Only names a file and does not make it: some tests need a path that does not exist.
    std::string path(const std::string &name) const { return tmp_.file(name); }

    std::string write(const std::string &name, const std::string &text) const {
        return tmp_.write(name, text);
    }

    static std::string read(const std::string &p) { return read_file(p); }

    // Turns a null into the text "(null)", because a std::string may not be built from a null
    // pointer. An unset option then stays distinct from one set to the empty string, and both can
    // be compared as text.
    static std::string tailor(const char *name) {
        const char *v = varn_read_tailor(name);
        return v == nullptr ? "(null)" : v;
    }

    support::TempDir tmp_{"varnhost-test"};
    std::string dir_;
};

// The message of a log line whose prefix is the time stamp, program[pid]
// and `log` (with the level, for the event log); else "malformed: LINE".
std::string message_of(const std::string &line, const std::string &log, pid_t pid = getpid()) {
    // A pattern for the time stamp: 'd' stands for one digit, and any other character must match
    // itself. It is 20 characters long, and its length is also the offset at which the rest of the
    // prefix begins.
    const std::string stamp = "dddd-dd-ddTdd:dd:ddZ";
    // The length is checked first, so the loop below cannot index past the end of a short line.
    // The loop stops at the first character that does not fit.
    bool ok = line.size() >= stamp.size();
    for (size_t i = 0; ok && i < stamp.size(); ++i)
        ok = stamp[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0
                             : line[i] == stamp[i];
    std::string rest = " " + std::string(program_invocation_short_name) + "[" +
                       std::to_string(pid) + "] " + log + ": ";
    // The order of the two tests matters: compare() throws when its start lies beyond the end of
    // the string, and a line that short has already made `ok` false.
    if (!ok || line.compare(stamp.size(), rest.size(), rest) != 0)
        return "malformed: " + line.substr(0, 200);
    return line.substr(stamp.size() + rest.size());
}

TEST_F(HostTest, TailorFileLinesAreNameEqualsValueCommentsAndBlanksOnly) {
    struct Case {
        const char *label;
        const char *text;
        const char *name;  // option to read back
        const char *value; // its expected value, or null for an error
        const char *error; // expected message after the file's name, when value is null
    };
    const Case cases[] = {
        {"plain", "VARN_TABLE=/lists/\n", "VARN_TABLE", "/lists/", nullptr},
        {"comments and blanks", "# lists\n\n   \n\t\nVARN_TABLE=/l/\n#VARN_TABLE=/x/\n",
         "VARN_TABLE", "/l/", nullptr},
        {"value taken whole", "VARN_X= a=b # not a comment \n", "VARN_X", " a=b # not a comment ",
         nullptr},
        {"empty value is set", "VARN_X=\n", "VARN_X", "", nullptr},
        {"trailing CR dropped", "VARN_TABLE=/l/\r\n", "VARN_TABLE", "/l/", nullptr},
        {"no final newline", "VARN_TABLE=/l/", "VARN_TABLE", "/l/", nullptr},
        {"last one wins", "VARN_TABLE=/a/\nVARN_TABLE=/b/\n", "VARN_TABLE", "/b/", nullptr},
        {"unset option", "VARN_TABLE=/a/\n", "VARN_EVENT_LOG", "(null)", nullptr},
        {"leading blank", "# c\n VARN_TABLE=/a/\n", nullptr, nullptr,
         " line 2: not a NAME=VALUE line"},
        {"no equals", "VARN_TABLE\n", nullptr, nullptr, " line 1: not a NAME=VALUE line"},
        {"empty name", "=x\n", nullptr, nullptr, " line 1: not a NAME=VALUE line"},
        {"shell syntax", "export VARN_TABLE=/a/\n", nullptr, nullptr,
         " line 1: not a NAME=VALUE line"},
        {"blank around equals", "VARN_TABLE = /a/\n", nullptr, nullptr,
         " line 1: not a NAME=VALUE line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string file = write("tailor", c.text);
        std::string error;
        bool ok = varnhost::configure(file.c_str(), &error);
        // A null `value` marks an error case. Its `name` is null as well, so tailor() must not be
        // reached on that path.
        if (c.value != nullptr) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(tailor(c.name), c.value);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "tailor file " + file + c.error);
        }
    }
}

// Covers three sources of VARN_TMP in turn: the runtime directory, the per-user directory under
// /tmp, and a tailor file that names it. The directory must exist once configure() returns, not
// only be named.
TEST_F(HostTest, VarnTmpDefaultsToAPrivateDirectoryWithTrailingSlash) {
    struct Case {
        const char *label;
        bool with_file;
    };
    // Both rounds use the same scratch directory, so the first finds no varnmap directory and has
    // it made, while the second must accept the one already there.
    for (const Case c : {Case{"no tailor file", false}, Case{"file without VARN_TMP", true}}) {
        SCOPED_TRACE(c.label);
        std::string file = c.with_file ? write("tailor", "VARN_TABLE=/l/\n") : "";
        std::string error;
        ASSERT_TRUE(varnhost::configure(c.with_file ? file.c_str() : nullptr, &error)) << error;
        EXPECT_EQ(tailor("VARN_TMP"), dir_ + "/varnmap/");
        struct stat st;
        // lstat() does not follow a symbolic link, so a link to a directory would fail the check
        // below.
        ASSERT_EQ(lstat(path("varnmap").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700
        // with nothing added.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }

    // Without a runtime directory, the per-user directory under /tmp.  It
    // is shared with real use of the library: removed afterwards only if
    // this test made it, and only while empty.
    unsetenv("XDG_RUNTIME_DIR");
    std::string want = "/tmp/varnmap-" + std::to_string(geteuid()) + "/";
    struct stat before;
    // Must be asked before configure(), which makes the directory: afterwards there is no telling
    // whether it was there already.
    bool made = lstat(want.c_str(), &before) != 0;
    // The removal sits in a destructor because a failed ASSERT returns from the test early. An
    // empty `dir` means the directory was there before and is left alone; rmdir() itself refuses
    // one that is not empty.
    struct Unmake {
        std::string dir;
        ~Unmake() {
            if (!dir.empty())
                rmdir(dir.c_str());
        }
    } unmake{made ? want : ""};
    std::string error;
    ASSERT_TRUE(varnhost::configure(nullptr, &error)) << error;
    EXPECT_EQ(tailor("VARN_TMP"), want);
    struct stat st;
    ASSERT_EQ(lstat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A file that names VARN_TMP wins, untouched.
    std::string file = write("tailor", "VARN_TMP=/var/tmp/x\n");
    ASSERT_TRUE(varnhost::configure(file.c_str(), &error)) << error;
    EXPECT_EQ(tailor("VARN_TMP"), "/var/tmp/x");
}

// Each case puts something unsuitable where the default directory belongs and expects configure()
// to refuse it by name. The last part shows the limit of the refusal: a directory that others can
// read but not write is repaired instead.
TEST_F(HostTest, VarnTmpDefaultRefusesWhatIsUnsafe) {
    std::string own = path("varnmap");
    struct Case {
        const char *label;
        // Puts the obstacle in place. It runs inside the loop, after the previous case's obstacle
        // is gone, since all cases use the same path.
        std::function<void()> make;
        std::string error;
    };
    std::string target = path("elsewhere");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const Case cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), own.c_str()), 0); },
         "VARN_TMP directory " + own + " is a symbolic link"},
        {"plain file", [&] { write("varnmap", "x"); },
         "VARN_TMP directory " + own + " is not a directory"},
        {"writable by others",
         [&] {
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             // mkdir() filters its mode through the umask and chmod() does not. With a umask of
             // 022, mkdir() alone could not give 0777: it would leave 0755, which is the repaired
             // case and not the refused one.
             ASSERT_EQ(chmod(own.c_str(), 0777), 0);
         },
         "VARN_TMP directory " + own + " is writable by others"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Removes a symbolic link itself and not the directory it points to, so `target` outlives
        // the first case.
        std::filesystem::remove_all(own, ec);
        c.make();
        std::string error;
        EXPECT_FALSE(varnhost::configure(nullptr, &error));
        EXPECT_EQ(error, c.error);
    }

    // An existing directory of ours with a looser mode is tightened.
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(varnhost::configure(nullptr, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Checks that the argument and $VARN_TAILOR lead to the same errors, that the variable is used
// when the argument is null, and that the kind of file is checked as well as its presence.
TEST_F(HostTest, TailorFileThatCannotBeReadIsAnError) {
    std::string missing = path("missing");
    std::string error;
    EXPECT_FALSE(varnhost::configure(missing.c_str(), &error));
    EXPECT_EQ(error, "cannot read tailor file " + missing + ": No such file or directory");

    // $VARN_TAILOR names the file when the argument does not.
    setenv("VARN_TAILOR", missing.c_str(), 1);
    EXPECT_FALSE(varnhost::configure(nullptr, &error));
    EXPECT_EQ(error, "cannot read tailor file " + missing + ": No such file or directory");
    std::string file = write("tailor", "VARN_TABLE=/env/\n");
    setenv("VARN_TAILOR", file.c_str(), 1);
    ASSERT_TRUE(varnhost::configure(nullptr, &error)) << error;
    EXPECT_EQ(tailor("VARN_TABLE"), "/env/");
    unsetenv("VARN_TAILOR");

    // Neither a directory nor a FIFO is read (and the FIFO does not block).
    std::string fifo = path("fifo");
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &p : {dir_, fifo}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(varnhost::configure(p.c_str(), &error));
        EXPECT_EQ(error, "cannot read tailor file " + p + ": not a regular file");
    }
}

// Checks the accepted spellings of the level and its range. "010" is 10 and not octal 8, and
// 0x80000000 is 2147483648, one more than a 32-bit int can hold.
TEST_F(HostTest, LogLevelComesFromTailorDecimalOrHex) {
    struct Case {
        const char *label;
        const char *line;
        bool ok;
        int level;
    };
    const Case cases[] = {
        {"default", "", true, 0x4000},
        {"decimal", "VARN_LOG_LEVEL=16\n", true, 16},
        {"hex", "VARN_LOG_LEVEL=0x4001\n", true, 0x4001},
        {"upper hex", "VARN_LOG_LEVEL=0XfF\n", true, 255},
        {"leading zero is decimal", "VARN_LOG_LEVEL=010\n", true, 10},
        {"zero", "VARN_LOG_LEVEL=0\n", true, 0},
        {"empty", "VARN_LOG_LEVEL=\n", false, 0},
        {"trailing junk", "VARN_LOG_LEVEL=12a\n", false, 0},
        {"bare 0x", "VARN_LOG_LEVEL=0x\n", false, 0},
        {"negative", "VARN_LOG_LEVEL=-1\n", false, 0},
        {"too large", "VARN_LOG_LEVEL=0x80000000\n", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A value no case expects. Without it, the default case could pass on a level that was
        // merely left over and not set by configure().
        vnlog_level = -7;
        std::string file = write("tailor", c.line);
        std::string error;
        bool ok = varnhost::configure(file.c_str(), &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(vnlog_level, c.level);
        } else {
            // "VARN_LOG_LEVEL=" is 15 characters long, so this keeps the value and its newline,
            // and pop_back() drops the newline: "12a\n" becomes "12a", and the empty case becomes
            // "".
            std::string value = std::string(c.line).substr(15);
            value.pop_back();
            EXPECT_EQ(error, "VARN_LOG_LEVEL is not a number: " + value);
        }
    }
    // A change made by set_tailor() reaches vnlog_level at once, without another configure(), and
    // unsetting the option brings the default back.
    varnhost::set_tailor("VARN_LOG_LEVEL", "0x10");
    EXPECT_EQ(vnlog_level, 16);
    varnhost::unset_tailor("VARN_LOG_LEVEL");
    EXPECT_EQ(vnlog_level, 0x4000);
}

// A caller may keep the pointer it got from varn_read_tailor(). The option is replaced, removed
// and loaded again from a file, and the old text must still be readable, so the host may neither
// free nor overwrite a value it has handed out.
TEST_F(HostTest, ValuesHandedOutStayValidAfterTheOptionChanges) {
    // Before configure(), only what set_tailor() set is there.
    EXPECT_EQ(varn_read_tailor("VARN_TMP"), nullptr);
    varnhost::set_tailor("VARN_TABLE", "/first/");
    // Kept as a raw pointer on purpose: a std::string copy would prove nothing about the host's
    // own memory.
    const char *first = varn_read_tailor("VARN_TABLE");
    ASSERT_NE(first, nullptr);
    varnhost::set_tailor("VARN_TABLE", "/second/");
    EXPECT_STREQ(varn_read_tailor("VARN_TABLE"), "/second/");
    varnhost::unset_tailor("VARN_TABLE");
    EXPECT_EQ(varn_read_tailor("VARN_TABLE"), nullptr);
    std::string file = write("tailor", "VARN_TABLE=/third/\n");
    std::string error;
    ASSERT_TRUE(varnhost::configure(file.c_str(), &error)) << error;
    EXPECT_STREQ(first, "/first/");
    EXPECT_EQ(varn_read_tailor(nullptr), nullptr);
}

// Four threads read and expand an option while this thread changes it 500 times. A reader may see
// any of the values but must see a whole one, so only the common start "/lists/" is compared.
TEST_F(HostTest, ReadersRaceWithChangesOfTheOption) {
    // Set before the threads start: they pass the value to strncmp() unchecked, so it may not be
    // null on their first read.
    varnhost::set_tailor("VARN_TABLE", "/lists/0/");
    pthread_barrier_t barrier;
    // Five parties: the four readers and this thread, which waits too, so that the changes start
    // together with the reads.
    pthread_barrier_init(&barrier, nullptr, 5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < 2000; ++i) {
                vstring v;
                const char *value = varn_read_tailor("VARN_TABLE");
                EXPECT_EQ(strncmp(value, "/lists/", 7), 0) << value;
                EXPECT_EQ(os_get_tailors("VARN_TABLE:a.txt", &v), 1);
            }
        });
    }
    pthread_barrier_wait(&barrier);
    for (int i = 0; i < 500; ++i)
        varnhost::set_tailor("VARN_TABLE", "/lists/" + std::to_string(i) + "/");
    for (auto &th : threads)
        th.join();
    pthread_barrier_destroy(&barrier);
}

// Checks both the text and the memory: what the expansion gives, that 258 bytes is the most it
// holds, and that no byte beyond the result is touched.
TEST_F(HostTest, NameExpansionReplacesALeadingOptionName) {
    varnhost::set_tailor("VARN_TABLE", "/lists/");
    varnhost::set_tailor("VARN_EMPTY", "");
    // Chosen to meet the bound from both sides: 200 bytes of option and 58 of the remaining name
    // make 258, which fits, while 59 make 259, which is refused with result 0 and length 0.
    const std::string v200(200, 'v');
    varnhost::set_tailor("VARN_LONG", v200);
    struct Case {
        const char *label;
        std::string name;
        int result;
        std::string expanded;
    };
    const Case cases[] = {
        {"option", "VARN_TABLE:blocked.txt", 1, "/lists/blocked.txt"},
        {"option alone", "VARN_TABLE:", 1, "/lists/"},
        {"later colons kept", "VARN_TABLE:a:b", 1, "/lists/a:b"},
        {"empty option", "VARN_EMPTY:x", 1, "x"},
        {"unknown name kept", "NOPE:blocked.txt", 1, "NOPE:blocked.txt"},
        {"empty name kept", ":blocked.txt", 1, ":blocked.txt"},
        {"no colon", "/etc/blocked.txt", 1, "/etc/blocked.txt"},
        {"empty", "", 1, ""},
        {"exactly fits", "VARN_LONG:" + std::string(58, 'r'), 1, v200 + std::string(58, 'r')},
        {"one too long", "VARN_LONG:" + std::string(59, 'r'), 0, ""},
        {"plain name fits", std::string(258, 'p'), 1, std::string(258, 'p')},
        {"plain name too long", std::string(259, 'p'), 0, ""},
        {"far too long", std::string(100000, 'p'), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        vstring v;
        // Fills the whole structure with a known byte, so that any write outside the result shows
        // up in the checks below.
        memset(&v, 0x5a, sizeof(v));
        EXPECT_EQ(os_get_tailors(c.name.c_str(), &v), c.result);
        // The length is checked before it is used: a negative one would turn into a huge size in
        // the cast below.
        ASSERT_GE(v.length, 0);
        ASSERT_LE(v.length, 258);
        // The body carries no terminating NUL, as the loop below demands that the byte after the
        // text is still the fill. A reader has to go by `length`.
        EXPECT_EQ(std::string(v.body, static_cast<size_t>(v.length)), c.expanded);
        EXPECT_EQ(v.pad[0], 0x5a); // never written past body
        EXPECT_EQ(v.pad[1], 0x5a);
        // After a refusal the length is 0, so this covers the whole body: a name that is too long
        // must not leave a partial result behind.
        for (int i = v.length; i < 258; ++i)
            ASSERT_EQ(v.body[i], 0x5a) << "byte " << i;
    }
    vstring v;
    // `v` is not initialised here, so a length of 0 shows that the call sets it even when it fails
    // on a null name.
    EXPECT_EQ(os_get_tailors(nullptr, &v), 0);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(os_get_tailors("x", nullptr), 0);
}

// The caller states the length and the file must have exactly that many bytes: 3 or 5 bytes
// against a stated 4 both give EIO. Things that are not regular files are refused, each with its
// own errno.
TEST_F(HostTest, MapOpenCopiesExactlyTheFileIntoHostMemory) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *label;
        std::string file;
        unsigned long length;
        int errno_wanted; // 0: success, base holds the file
    };
    // The files are written while this array is built, before the first map_open(), so each needs
    // a name of its own.
    const Case cases[] = {
        {"list", write("list", "a\nb\n"), 4, 0},
        {"zero bytes", write("empty", ""), 0, 0},
        {"shorter than said", write("short", "abc"), 4, EIO},
        {"longer than said", write("long", "abcde"), 4, EIO},
        {"empty but said one byte", write("empty2", ""), 1, EIO},
        {"missing", path("missing"), 4, ENOENT},
        {"directory", dir_, 4096, EISDIR},
        {"fifo", fifo, 0, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared so that the value checked below comes from this call and not from an earlier
        // one.
        errno = 0;
        map *m = map_open(c.file.c_str(), c.length, 0, nullptr);
        if (c.errno_wanted != 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(errno, c.errno_wanted) << strerror(errno);
            continue;
        }
        ASSERT_NE(m, nullptr) << strerror(errno);
        // Holds for the file of zero bytes too: a successful map has a base even when there is
        // nothing to copy.
        ASSERT_NE(m->base, nullptr);
        EXPECT_EQ(std::string(m->base, m->length), read(c.file));
        EXPECT_EQ(m->length, c.length);
        EXPECT_EQ(m->fdlength, c.length);
        EXPECT_EQ(m->base[c.length], '\0'); // the guard byte after the copy
    }
    errno = 0;
    EXPECT_EQ(map_open(nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The text must come from a private copy, so that a list edited while in use neither changes nor
// faults under its reader. The file shrinks from 6 bytes to 1 while the map still promises 6.
TEST_F(HostTest, MapOpenCopySurvivesTheFileRewrittenInPlace) {
    std::string file = write("list", "first\n");
    map *m = map_open(file.c_str(), 6, 0, nullptr);
    ASSERT_NE(m, nullptr);
    // Truncated and rewritten in place: a shared mapping would now fault or
    // show the new bytes.
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The leading :: is needed, because the fixture's own write() hides the system call of that
    // name.
    ASSERT_EQ(::write(fd, "2", 1), 1);
    close(fd);
    EXPECT_EQ(std::string(m->base, m->length), "first\n");
}

// Sends lines to all three logs, each in a file of its own, and checks prefix and text. Control
// characters come out as '?', so one message cannot break into several lines.
TEST_F(HostTest, LogLinesHaveStampPidNameAndLevel) {
    std::string event = path("event.log"), trace = path("trace.log"), warn = path("warn.log");
    std::string file = write("tailor", "VARN_EVENT_LOG=" + event + "\nVARN_TRACE_LOG=" + trace +
                                           "\nVARN_WARNING_LOG=" + warn + "\n");
    std::string error;
    ASSERT_TRUE(varnhost::configure(file.c_str(), &error)) << error;
    EXPECT_EQ(qelog(nullptr, 6, "throttle(%s): Rejecting connection", "10.0.0.1"), 0);
    EXPECT_EQ(qelog(nullptr, 4, "sem %d", 7), 0);
    const char text[] = "throttle p=1 t=2 lookup and more";
    EXPECT_EQ(KELDlog(text, 16, 1), 0);                 // exactly 16 bytes, not up to the NUL
    // The octal escape ends after three digits. Written as \x01 it would swallow the 'e' of "end",
    // and the count of 14 would no longer match.
    EXPECT_EQ(KELDlog("bad\nline\r\001end", 14, 1), 0); // the NUL too
    vnlog_warning("relayed list not configured");

    struct Case {
        const char *label;
        std::string file;
        std::string log;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"event", event, "event<6>", {"throttle(10.0.0.1): Rejecting connection"}},
        {"trace", trace, "trace", {"throttle p=1 t=2", "bad?line??end?"}},
        {"warning", warn, "warning", {"relayed list not configured"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> got = lines_of(read(c.file));
        // message_of() takes the level as part of the prefix, so the level 4 line is checked apart
        // and removed. What is left all has the level named in the table.
        if (c.log == "event<6>") { // the second event line has level 4
            ASSERT_EQ(got.size(), 2u) << read(c.file);
            EXPECT_EQ(message_of(got[1], "event<4>"), "sem 7");
            got.pop_back();
        }
        ASSERT_EQ(got.size(), c.messages.size()) << read(c.file);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(message_of(got[i], c.log), c.messages[i]);
    }
    struct stat st;
    ASSERT_EQ(stat(event.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640u & ~[] {
            // umask() can only be read by setting it, so it is set to 0 and put back at once. The
            // expected mode follows the caller's umask: 0640 stays under 022 and becomes 0600
            // under 077.
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
}

// A message of 10000 bytes is cut so that prefix, text and newline together make 4096 bytes. The
// newline must survive the cut, or the next line would run on from this one.
TEST_F(HostTest, LongLogLineIsCutToTheLineBound) {
    std::string event = path("event.log");
    varnhost::set_tailor("VARN_EVENT_LOG", event);
    std::string big(10000, 'x');
    qelog(nullptr, 6, "%s", big.c_str());
    // Goes to the trace log, which is not named here, so it must add nothing to the event file:
    // one line is expected there.
    KELDlog(big.data(), static_cast<int>(big.size()), 1);
    std::string text = read(event);
    std::vector<std::string> got = lines_of(text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 4095u); // 4096 with the newline
    EXPECT_EQ(text.back(), '\n');
    std::string message = message_of(got[0], "event<6>");
    // The length of the prefix varies with program name and pid, so the text is compared with as
    // many x's as it has.
    EXPECT_EQ(message, std::string(message.size(), 'x'));
}

// Follows the event log from standard error to a file, back again, and on to a second file. Each
// switch must take effect with the next line, which the differing messages prove.
TEST_F(HostTest, LogsGoToStandardErrorUnlessAFileIsNamed) {
    std::string captured = path("stderr");
    // Keeps the real standard error for later. Until it is put back nothing is asserted, because
    // an early return would leave the process writing to the captured file; that is why `ok` is
    // only checked afterwards.
    int saved = dup(STDERR_FILENO);
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    std::string error;
    bool ok = varnhost::configure(nullptr, &error);
    qelog(nullptr, 6, "to stderr");
    varnhost::set_tailor("VARN_EVENT_LOG", path("event.log"));
    qelog(nullptr, 6, "to file");
    varnhost::unset_tailor("VARN_EVENT_LOG");
    qelog(nullptr, 6, "back to stderr");
    varnhost::set_tailor("VARN_EVENT_LOG", path("event2.log"));
    qelog(nullptr, 6, "to another file");
    dup2(saved, STDERR_FILENO);
    close(saved);
    ASSERT_TRUE(ok) << error;

    std::vector<std::string> err = lines_of(read(captured));
    ASSERT_EQ(err.size(), 2u) << read(captured);
    EXPECT_EQ(message_of(err[0], "event<6>"), "to stderr");
    EXPECT_EQ(message_of(err[1], "event<6>"), "back to stderr");
    std::vector<std::string> file = lines_of(read(path("event.log")));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(message_of(file[0], "event<6>"), "to file");
    file = lines_of(read(path("event2.log")));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(message_of(file[0], "event<6>"), "to another file");
    // The log keeps one descriptor, and it is not inherited by children.
    std::string log_fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // Matches event.log as well as event2.log, so a descriptor left open on the first file
        // would add a line and fail the comparison below.
        if (target.find("/event") != std::string::npos) {
            int flags = fcntl(std::stoi(e.path().filename().string()), F_GETFD);
            log_fds += target + ((flags & FD_CLOEXEC) != 0 ? " cloexec\n" : " inherited\n");
        }
    }
    EXPECT_EQ(log_fds, path("event2.log") + " cloexec\n");
}

// No line is logged here: configure() itself has to try the file and report the failure, instead
// of leaving it to the first message.
TEST_F(HostTest, LogFileThatCannotBeOpenedIsAnError) {
    std::string bad = path("no/such/dir/event.log");
    std::string file = write("tailor", "VARN_EVENT_LOG=" + bad + "\n");
    std::string error;
    EXPECT_FALSE(varnhost::configure(file.c_str(), &error));
    EXPECT_EQ(error, "cannot open event log " + bad + ": No such file or directory");
}

// While recording is on, messages of all three logs go into one list in the order they were made.
// The event log is named all the same, so that a message wrongly written would be found in its
// file at the end.
TEST_F(HostTest, RecordingKeepsMessagesInsteadOfWritingThem) {
    std::string event = path("event.log");
    varnhost::set_tailor("VARN_EVENT_LOG", event);
    varnhost::record(true);
    qelog(nullptr, 6, "hold %d", 3);
    KELDlog("trace line and more", 10, 1);
    vnlog_warning("careful");
    qelog(nullptr, 4, "sem");

    std::vector<varnhost::Line> got = varnhost::recorded();
    // Must be an ASSERT: the loop below indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), 4u);
    struct Want {
        varnhost::Log log;
        int level;
        const char *text;
    };
    // Trace and warning lines have no level of their own and are recorded with 0.
    const Want want[] = {{varnhost::Log::event, 6, "hold 3"},
                         {varnhost::Log::trace, 0, "trace line"},
                         {varnhost::Log::warning, 0, "careful"},
                         {varnhost::Log::event, 4, "sem"}};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(got[i].log, want[i].log);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].text, want[i].text);
    }
    EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::event),
              (std::vector<std::string>{"hold 3", "sem"}));
    EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::warning),
              (std::vector<std::string>{"careful"}));
    varnhost::clear_recorded();
    EXPECT_TRUE(varnhost::recorded().empty());
    // From here on messages are written again and no longer kept. The file must then hold this one
    // line and none of the four recorded ones.
    varnhost::record(false);
    qelog(nullptr, 6, "written");
    EXPECT_TRUE(varnhost::recorded().empty());
    std::vector<std::string> file = lines_of(read(event));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(message_of(file[0], "event<6>"), "written");
}

// Lines "<who> <n> <padding>" for n in [0, count) from each writer must all
// be there, whole, each exactly once, written by one of `pids`.
void expect_whole_lines(const std::vector<std::string> &lines, const std::string &log,
                        const std::vector<pid_t> &pids, const std::vector<std::string> &who,
                        int count, const std::string &pad) {
    // Holds the "<who> <n>" part of each good line. A failed insert means a line came twice, and
    // the loop at the end finds those that never came.
    std::set<std::string> seen;
    for (const std::string &line : lines) {
        // Stays as it is when no pid fits the prefix. It contains no blank, so the search below
        // fails and the line is reported as torn.
        std::string message = "malformed";
        for (pid_t pid : pids) {
            std::string m = message_of(line, log, pid);
            if (m.compare(0, 10, "malformed:") != 0)
                message = m;
        }
        size_t blank = message.find(' ');
        // Looks for the second blank: in "t3 17 ppp" the first is at 2 and the second at 5, so "t3
        // 17" is the key and the rest must equal the padding. A failed first search is passed on
        // as it is, because npos + 1 wraps to 0 and would search again from the start.
        blank = blank == std::string::npos ? blank : message.find(' ', blank + 1);
        if (blank == std::string::npos || message.compare(blank + 1, std::string::npos, pad) != 0) {
            ADD_FAILURE() << "torn line: " << line.substr(0, 200);
            continue;
        }
        EXPECT_TRUE(seen.insert(message.substr(0, blank)).second)
            << "twice: " << line.substr(0, 80);
    }
    for (const std::string &w : who) {
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(seen.count(w + " " + std::to_string(i)), 1u) << "missing " << w << " " << i;
    }
}

// Eight threads write 300 long lines each, 2400 in all. With 1500 bytes of padding a line stays
// under the 4096 byte bound, so none is cut and each can be compared whole.
TEST_F(HostTest, LinesFromManyThreadsAtOnceAreNeverTorn) {
    std::string event = path("event.log");
    varnhost::set_tailor("VARN_EVENT_LOG", event);
    const int nthreads = 8, count = 300;
    const std::string pad(1500, 'p'); // long lines make a torn write likely to show
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, nthreads);
    std::vector<std::thread> threads;
    std::vector<std::string> who;
    for (int t = 0; t < nthreads; ++t) {
        who.push_back("t" + std::to_string(t));
        // `t` is copied because the loop goes on changing it. The rest is taken by reference,
        // which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < count; ++i)
                qelog(nullptr, 6, "t%d %d %s", t, i, pad.c_str());
        });
    }
    for (auto &th : threads)
        th.join();
    pthread_barrier_destroy(&barrier);
    expect_whole_lines(lines_of(read(event)), "event<6>", {getpid()}, who, count, pad);
}

// The same check across processes, where no lock in the memory of one process could keep the lines
// apart. The option is set before the children are made, so both inherit it.
TEST_F(HostTest, LinesFromTwoProcessesAtOnceAreNeverTorn) {
    std::string trace = path("trace.log");
    varnhost::set_tailor("VARN_TRACE_LOG", trace);
    const int count = 500;
    const std::string pad(1500, 'q');
    // The children start together: each waits for the gate.
    support::Gate go;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        children.push_back(support::spawn([&, c] {
            go.child_side();
            if (!go.wait())
                return 2;
            for (int i = 0; i < count; ++i) {
                std::string line = "c" + std::to_string(c) + " " + std::to_string(i) + " " + pad;
                // The length leaves out the terminating NUL, which would be logged as a '?' after
                // the padding and make every line look torn.
                KELDlog(line.c_str(), static_cast<int>(line.size()), 1);
            }
            return 0;
        }));
    }
    // One for each of the two children. They are reaped before the file is read, so that all their
    // lines are in it by then.
    go.open(2);
    for (pid_t pid : children)
        EXPECT_EQ(support::reap(pid), 0);
    expect_whole_lines(lines_of(read(trace)), "trace", children, {"c0", "c1"}, count, pad);
}

} // namespace
