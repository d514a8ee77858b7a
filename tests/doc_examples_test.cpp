// The guides' examples run as written.  A code block that follows the line
// "<!-- checked example -->" in README.md or docs/*.md is a session: each
// "$ " line is run by /bin/sh (standard error joined to standard output)
// with `varnmap` the built command, in a fresh directory that holds a copy
// of examples/, and what it prints must be the lines that follow it.
// Times, process ids and sample numbers change from run to run, so they are
// compared by their shape only.
#include <gtest/gtest.h>

#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.h"
#include "throttle_holder.h"

namespace {

struct Step {
    std::string command;
    std::vector<std::string> output;
};

struct Example {
    std::string where; // FILE:LINE of the block
    std::vector<Step> steps;
};

const char marker[] = "<!-- checked example -->";

// The examples of one guide: the blocks (fenced, or indented by 4 spaces)
// after the marker.
std::vector<Example> examples_of(const std::string &path, const std::string &name) {
    std::vector<std::string> lines = support::read_lines(path);
    std::vector<Example> out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != marker)
            continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j].empty())
            j++;
        Example e{name + ":" + std::to_string(j + 1), {}};
        // A fenced block, or an indented one.
        bool fenced = j < lines.size() && lines[j].rfind("```", 0) == 0;
        size_t indent = fenced ? 0 : 4;
        for (j += fenced ? 1 : 0; j < lines.size(); j++) {
            if (fenced ? lines[j].rfind("```", 0) == 0 : lines[j].rfind("    ", 0) != 0)
                break;
            std::string text = lines[j].substr(indent);
            if (text.rfind("$ ", 0) == 0)
                e.steps.push_back(Step{text.substr(2), {}});
            else if (!e.steps.empty())
                e.steps.back().output.push_back(text);
        }
        out.push_back(e);
    }
    return out;
}

std::vector<Example> all_examples() {
    std::string source = VARNMAP_TEST_SOURCE_DIR;
    std::vector<Example> out = examples_of(source + "/README.md", "README.md");
    std::vector<std::string> guides;
    for (const auto &entry : std::filesystem::directory_iterator(source + "/docs"))
        if (entry.path().extension() == ".md")
            guides.push_back(entry.path().filename().string());
    std::sort(guides.begin(), guides.end());
    for (const std::string &g : guides) {
        std::vector<Example> more = examples_of(source + "/docs/" + g, "docs/" + g);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// What changes from run to run: a time stamp, a process id, a sample number.
std::string shape(const std::string &line) {
    static const std::regex time_stamp(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}Z?");
    static const std::regex pid("\\[[0-9]+\\]");
    static const std::regex big("[0-9]{7,}");
    std::string s = std::regex_replace(line, time_stamp, "<time>");
    s = std::regex_replace(s, pid, "[<pid>]");
    return std::regex_replace(s, big, "<n>");
}

// Standard output and error of `command`, run in `dir`.
std::string run_step(const std::string &dir, const std::string &command) {
    std::string script = "cd '" + dir + "' && exec 2>&1 && " + command;
    FILE *p = popen(script.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// The files below examples/ that sessions work on, by their path below it.
using Files = std::map<std::string, std::string>;
Files example_files() {
    std::string top = std::string(VARNMAP_TEST_SOURCE_DIR) + "/examples";
    Files out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top))
        if (entry.is_regular_file())
            out[std::filesystem::relative(entry.path(), top).string()] =
                support::read_file(entry.path().string());
    return out;
}

// Context numbers the session names (C=N, --context N), in its commands or
// in the files it works on (a throttle rule of a policy file).
std::vector<int> contexts_of(const Example &e, const Files &files) {
    static const std::regex context("(C=|--context )(-?[0-9]+)");
    std::vector<int> out;
    auto scan = [&](const std::string &text) {
        for (std::sregex_iterator m(text.begin(), text.end(), context), end; m != end; ++m)
            out.push_back(std::stoi((*m)[2]));
    };
    for (const Step &s : e.steps)
        scan(s.command);
    for (const auto &f : files)
        scan(f.second);
    return out;
}

// A context's semaphore is named for the whole machine, and two runs of
// the suite may run at once: each run gives every context of a session a
// number of its own (of 8 digits, so compared by shape), in the commands,
// the files and the output wanted, and removes its semaphore afterwards.
Example with_own_contexts(Example e, Files *files, std::vector<int> *own) {
    std::vector<int> named = contexts_of(e, *files);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_LE(named.size(), 8u) << "a session names more contexts than a run has numbers for";
    for (size_t i = 0; i < named.size() && i < 8; i++) {
        int mine = 60000000 + (getpid() % 1000000) * 8 + static_cast<int>(i);
        own->push_back(mine);
        std::regex in_command("(C=|--context )" + std::to_string(named[i]) + "\\b");
        std::regex in_output("(context |\"context\": |\\.throttle\\.|C=)" +
                             std::to_string(named[i]) + "\\b");
        for (Step &s : e.steps) {
            s.command = std::regex_replace(s.command, in_command, "$01" + std::to_string(mine));
            for (std::string &line : s.output)
                line = std::regex_replace(line, in_output, "$01" + std::to_string(mine));
        }
        for (auto &f : *files)
            f.second = std::regex_replace(f.second, in_command, "$01" + std::to_string(mine));
    }
    return e;
}

// Removes the semaphores and holder records of a session's contexts when
// the session ends, a failed one included.
struct OwnContexts {
    std::vector<int> numbers;
    OwnContexts() = default;
    OwnContexts(const OwnContexts &) = delete;
    OwnContexts &operator=(const OwnContexts &) = delete;
    ~OwnContexts() {
        for (int context : numbers) {
            char sem[_throttle_sem_name_size], holder[_throttle_holder_name_size];
            _throttle_sem_name(context, sem);
            _throttle_holder_name(context, holder);
            sem_unlink(sem);
            shm_unlink(holder);
        }
    }
};

// A session that throttles counts in samples of the default period, 128 s
// from the epoch, and its output shows one sample's counts: one that would
// begin in the last seconds of a sample waits for the next, so that a slow
// run (a sanitizer's) cannot straddle two.
void wait_for_room_in_the_sample() {
    const time_t sample = 128, room = 12;
    time_t now = time(nullptr);
    time_t left = sample - now % sample;
    if (left < room)
        sleep(static_cast<unsigned>(left + 1));
}

TEST(DocExamples, GuidesHaveCheckedExamples) {
    EXPECT_GE(all_examples().size(), 3u);
}

TEST(DocExamples, RunAsWritten) {
    std::string bin = std::string(VARNMAP_TEST_BINARY_DIR) + "/bin";
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    for (const char *name : {"VARN_TAILOR", "ACCESSLIST_DEBUG", "VARNMAP_DEBUG", "RELAYED_IP"})
        unsetenv(name);
    for (const Example &written : all_examples()) {
        SCOPED_TRACE(written.where);
        OwnContexts contexts;
        Files files = example_files();
        Example e = with_own_contexts(written, &files, &contexts.numbers);
        if (!contexts.numbers.empty())
            wait_for_room_in_the_sample();
        support::TempDir dir("varnmap-doc");
        std::filesystem::copy(std::string(VARNMAP_TEST_SOURCE_DIR) + "/examples",
                              dir.file("examples"), std::filesystem::copy_options::recursive);
        for (const auto &f : files)
            support::write_file(dir.file("examples/" + f.first), f.second);
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        for (const Step &s : e.steps) {
            SCOPED_TRACE(s.command);
            std::vector<std::string> got = support::lines_of(run_step(dir.path(), s.command));
            ASSERT_EQ(got.size(), s.output.size()) << testing::PrintToString(got);
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_EQ(shape(got[i]), shape(s.output[i]));
        }
    }
}

} // namespace
