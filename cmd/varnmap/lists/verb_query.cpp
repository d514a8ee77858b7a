// query LIST [KEY...]: looks keys up in one list, loaded once, through the
// membership callout an administrator's rule would use, and prints
// "KEY RESULT" for each hit (and "KEY -" for each miss with --all).  Keys
// come from the arguments or, with none or "-", one a line from standard
// input.  Exit status as postmap -q: 0 when some key was found, 1 when none
// was or on error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lists/list_file.h"
#include "varn_host.h"
#include "verbs.h"

namespace varnmap {

namespace {

struct QueryArgs {
    std::string list, result = "FOUND";
    std::vector<std::string> keys;
    bool ci = false, address = false, all = false;
};

// One line of standard input without its newline (and a CR before it);
// false at its end.
bool read_key(std::FILE *in, std::string *key) {
    key->clear();
    int c;
    bool any = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        key->push_back(static_cast<char>(c));
    }
    if (!key->empty() && key->back() == '\r')
        key->pop_back();
    return any;
}

class Query {
  public:
    Query(Session &s, const QueryArgs &a) : s_(s), a_(a) {}

    // Loads the library and checks the list; false after fail().
    bool open() {
        std::string path, err;
        if (!expand_list_name(s_, a_.list, &path, &err) || !list_readable(path, &err) ||
            !s_.open(&err))
            return fail_with(err);
        const char *routine = list_routine(a_.address ? ListKind::address
                                           : a_.ci    ? ListKind::ci
                                                      : ListKind::plain);
        fn_ = reinterpret_cast<varn_callout_fn>(s_.symbol(routine));
        if (fn_ == nullptr)
            return fail_with("the library " + echo(s_.loaded_from()) + " has no " + routine);
        return true;
    }

    // Asks for one key and prints its line; false when the key cannot be
    // asked (told on standard error).
    bool ask(const std::string &key, const std::string &where) {
        std::string arg;
        if (key.find('\0') != std::string::npos) {
            complain(where + "key " + echo(key) + " holds a NUL byte");
            return false;
        }
        if (!list_argument(key, a_.list, a_.result, &arg)) {
            complain(where + "key " + echo(key) + " holds every separator the command tries");
            return false;
        }
        char res[VARN_RES_SIZE] = {};
        int res_len = 0, arg_len = static_cast<int>(arg.size());
        std::fflush(stdout);
        int status = fn_(arg.data(), &arg_len, res, &res_len);
        if (status == -1) {
            found_++;
            int len = res_len < 0 ? 0 : res_len >= VARN_RES_SIZE ? VARN_RES_SIZE - 1 : res_len;
            std::printf("%s %.*s\n", key.c_str(), len, res);
        } else if (a_.all) {
            std::printf("%s -\n", key.c_str());
        }
        std::fflush(stdout);
        return true;
    }

    int found() const { return found_; }

  private:
    bool fail_with(const std::string &err) {
        fail(s_, err);
        return false;
    }

    Session &s_;
    const QueryArgs &a_;
    varn_callout_fn fn_ = nullptr;
    int found_ = 0;
};

void run_query(Session &s, const QueryArgs &a) {
    Query q(s, a);
    if (!q.open())
        return;
    bool ok = true;
    bool from_stdin = a.keys.empty() || (a.keys.size() == 1 && a.keys[0] == "-");
    if (from_stdin) {
        std::string key;
        for (long line = 1; read_key(stdin, &key) && !std::ferror(stdout); line++)
            ok = q.ask(key, "stdin line " + std::to_string(line) + ": ") && ok;
    } else {
        for (const std::string &key : a.keys)
            ok = q.ask(key, "") && ok;
    }
    if (!ok || q.found() == 0)
        s.exit_status = 1;
}

} // namespace

void add_query_verb(CLI::App &app, Session &s) {
    auto a = std::make_shared<QueryArgs>();
    CLI::App *query = app.add_subcommand(
        "query", "look KEYs up in LIST, loaded once as the chosen callout loads it; prints "
                 "KEY RESULT per hit (exit 0 some found, 1 none)");
    query->add_option("LIST", a->list, "list file as a rule names it, e.g. VARN_TABLE:blocked.txt")
        ->required();
    query->add_option("KEY", a->keys, "keys to look up; none or -: one a line from standard input");
    CLI::Option *ci =
        query->add_flag("--ci", a->ci, "ignore case, as vnmap_is_in_cilist (default: exact)");
    query
        ->add_flag("--address", a->address,
                   "an address list, as vnmap_is_in_list_of_ip (dotted prefixes, subnets)")
        ->excludes(ci);
    query->add_option("--result", a->result, "result text a hit answers (default FOUND)");
    query->add_flag("--all", a->all, "also print KEY - for each key not found");
    query->callback([&s, a] { run_query(s, *a); });
}

} // namespace varnmap
