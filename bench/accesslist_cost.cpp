// The fixed cost of a membership call, for an instruction count under
// callgrind: a list of 1,000 sender entries, then `calls` calls of one
// callout (hit or miss) that cycle through 1,024 arguments.  Run as
// valgrind --tool=callgrind --toggle-collect='vnmap_is_in_*' accesslist_cost
// ROUTINE HIT CALLS [RELOAD] and divide each function's inclusive count by CALLS;
// docs/lists.md gives the breakdown.  ROUTINE is 0 (list), 1 (cilist) or 2
// (list_of_ip); RELOAD 1 sets VARN_LIST_RELOAD to an hour, which never
// passes here, so that what the option costs a call shows.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

int main(int argc, char **argv) {
    int routine = argc > 1 ? atoi(argv[1]) : 0;
    bool hit = argc > 2 ? atoi(argv[2]) != 0 : true;
    long calls = argc > 3 ? atol(argv[3]) : 100000;
    if (argc > 4 && atoi(argv[4]) != 0)
        varnhost::set_tailor("VARN_LIST_RELOAD", "3600");
    const int n = 1000;
    char path[] = "/tmp/varnmap-accesslist-cost-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 1;
    auto entry = [&](int i, bool in) {
        int k = in ? i : i + n;
        if (routine == 2)
            return std::string(in ? "10" : "11") + ".0." + std::to_string(k >> 8 & 255) + "." +
                   std::to_string(k & 255);
        return "User" + std::to_string(k) + "@Example" + std::to_string(k % 97) + ".org";
    };
    std::string text;
    for (int i = 0; i < n; i++)
        text += entry(i, true) + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::vector<std::string> args;
    for (int k = 0; k < 1024; k++) {
        std::string in = entry((k * 7919) % n, hit);
        if (routine == 1)
            for (char &c : in)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        args.push_back(in + "|" + path + "|HIT");
    }
    char res[VARN_RES_SIZE];
    int res_len = 0, wrong = 0;
    for (long c = 0; written && c < calls; c++) {
        const std::string &a = args[static_cast<size_t>(c) & 1023];
        int len = static_cast<int>(a.size());
        int rc = routine == 0   ? vnmap_is_in_list(a.data(), &len, res, &res_len)
                 : routine == 1 ? vnmap_is_in_cilist(a.data(), &len, res, &res_len)
                                : vnmap_is_in_list_of_ip(a.data(), &len, res, &res_len);
        wrong += rc != (hit ? -1 : 0);
    }
    unlink(path);
    if (!written || wrong != 0)
        fprintf(stderr, "accesslist_cost: %s\n",
                written ? "wrong answers" : "cannot write the list");
    return written && wrong == 0 ? 0 : 1;
}
