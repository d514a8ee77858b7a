// Fuzzes the stand-in host's tailor file parser and its file-name expansion.
// The fuzzed bytes are a tailor file, loaded with varnhost::configure; the
// names that follow it (after a NUL) are expanded with os_get_tailors.
//
// Oracles, from a reference reader of the documented format (NAME=VALUE
// lines split at LF, a trailing CR dropped, blank lines and lines starting
// with '#' skipped, NAME of letters, digits and '_', the value every byte
// after the first '=', the last line for a name winning, no NUL in a line;
// VARN_LOG_LEVEL decimal or 0x hex up to INT_MAX):
//  - configure succeeds exactly when the reference accepts the file, and
//    then varn_read_tailor answers every option's value and null for others;
//  - os_get_tailors gives the value of the option named before the first
//    ':' followed by the rest, or the name itself, within 258 bytes, else
//    fails with length 0.
// Files naming the logs are not loaded: the host would create them.
#include "fuzz_support.h"

#include <limits.h>

#include <fstream>
#include <map>

#include "varn_host.h"

namespace {

std::string _path;

bool is_name(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool is_level(const std::string &v) {
    size_t i = 0;
    int base = 10;
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == v.size())
        return false;
    long long x = 0;
    for (; i < v.size(); i++) {
        char c = v[i];
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0)
            return false;
        x = x * base + d;
        if (x > INT_MAX)
            return false;
    }
    return true;
}

bool reference_parse(const std::string &text, std::map<std::string, std::string> *out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !is_name(line.substr(0, eq)) ||
            line.find('\0') != std::string::npos)
            return false;
        (*out)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto level = out->find("VARN_LOG_LEVEL");
    return level == out->end() || is_level(level->second);
}

void check_expansion(const std::map<std::string, std::string> &options, const std::string &name) {
    vstring v;
    memset(&v, 0x55, sizeof(v));
    int ok = os_get_tailors(name.c_str(), &v);
    std::string want = name.substr(0, strlen(name.c_str()));
    size_t colon = want.find(':');
    if (colon != std::string::npos && colon != 0) {
        auto it = options.find(want.substr(0, colon));
        if (it != options.end())
            want = it->second.substr(0, strlen(it->second.c_str())) + want.substr(colon + 1);
    }
    if (want.size() > sizeof(v.body)) {
        fuzz::check(ok == 0 && v.length == 0, "an expansion too long fails", name);
        return;
    }
    fuzz::check(ok != 0 && v.length == static_cast<int>(want.size()) &&
                    memcmp(v.body, want.data(), want.size()) == 0,
                "expansion", "[" + name + "] wanted [" + want + "]");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _path = fuzz::scratch_dir() + "/tailor";
    // The default VARN_TMP directory is not made on every input.
    setenv("XDG_RUNTIME_DIR", fuzz::scratch_dir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string all(reinterpret_cast<const char *>(data), size);
    // The tailor text, then NUL-separated names to expand.
    size_t split = all.find(std::string("\0\0", 2));
    std::string text = all.substr(0, split);
    std::string names = split == std::string::npos ? "" : all.substr(split + 2);

    std::map<std::string, std::string> options;
    bool accepted = reference_parse(text, &options);
    for (const char *log : {"VARN_EVENT_LOG", "VARN_TRACE_LOG", "VARN_WARNING_LOG"})
        if (options.count(log) != 0)
            return 0;
    {
        std::ofstream out(_path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::string error;
    bool ok = varnhost::configure(_path.c_str(), &error);
    fuzz::check(ok == accepted, "configure accepts exactly the documented format",
                "configure said " + std::to_string(ok) + ": " + error);
    if (!ok) {
        fuzz::check(!error.empty() && error.find('\n') == std::string::npos,
                    "a refusal is one line", error);
        return 0;
    }
    if (options.count("VARN_TMP") == 0)
        options["VARN_TMP"] = fuzz::scratch_dir() + "/varnmap/";
    for (const auto &kv : options) {
        const char *v = varn_read_tailor(kv.first.c_str());
        fuzz::check(v != nullptr && kv.second == v, "an option's value", kv.first);
    }
    if (options.count("FUZZ_NEVER_SET") == 0)
        fuzz::check(varn_read_tailor("FUZZ_NEVER_SET") == nullptr, "an option never set");

    check_expansion(options, "plain/name");
    for (const auto &kv : options)
        check_expansion(options, kv.first + ":rest");
    size_t p = 0;
    while (p < names.size()) {
        size_t q = names.find('\0', p);
        if (q == std::string::npos)
            q = names.size();
        check_expansion(options, names.substr(p, q - p));
        p = q + 1;
    }
    return 0;
}
