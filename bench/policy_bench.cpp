// The policy server's cost per request, each against its floor in the same
// run:
//  - reading Postfix's whole request (about 500 bytes of attributes);
//  - deciding it by the guide's three rules (two lists of 10,000 entries
//    that do not hold the client or sender, then a private throttle that
//    accepts), against no rules;
//  - a whole round trip as Postfix sees it: the request written to a unix
//    socket, served by the server's conversation loop on a thread of its
//    own, its answer read back; with the three rules, against none (the
//    floor is then the socket round trip and the reader).
// The routines are the library's own, linked in and bound by name.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "policy/policy_eval.h"
#include "policy/policy_proto.h"
#include "policy/policy_rules.h"
#include "policy/policy_server.h"
#include "varnmap.h"

namespace {

const std::string full_request =
    "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
    "helo_name=mail.example.net\nqueue_id=8045F2AB23\nsender=someone@example.net\n"
    "recipient=user@example.test\nrecipient_count=0\nclient_address=192.0.2.1\n"
    "client_name=mail.example.net\nreverse_client_name=mail.example.net\ninstance=123.456.7\n"
    "sasl_method=\nsasl_username=\nsasl_sender=\nsize=12345\nccert_subject=\nccert_issuer=\n"
    "ccert_fingerprint=\nencryption_protocol=TLSv1.3\nencryption_cipher=TLS_AES_256_GCM_SHA384\n"
    "encryption_keysize=256\netrn_domain=\nstress=\nccert_pubkey_fingerprint=\n"
    "client_port=1234\npolicy_context=\nserver_address=10.3.2.1\nserver_port=25\n\n";

// A list file of `n` entries made under /tmp and removed at exit; its path.
std::string make_list(const char *format, int n) {
    char tmpl[] = "/tmp/varnmap-policy-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return "";
    FILE *out = fdopen(fd, "w");
    for (int i = 0; i < n; i++)
        fprintf(out, format, (i >> 8) & 255, i & 255);
    fclose(out);
    static std::string *made[2];
    static int count = 0;
    made[count++] = new std::string(tmpl);
    if (count == 1)
        atexit([] {
            for (int i = 0; i < count; i++)
                unlink(made[i]->c_str());
        });
    return tmpl;
}

varn_callout_fn bound(const std::string &routine) {
    if (routine == "vnmap_is_in_list_of_ip")
        return vnmap_is_in_list_of_ip;
    if (routine == "vnmap_is_in_cilist")
        return vnmap_is_in_cilist;
    return routine == "vnthrottle_private" ? vnthrottle_private : nullptr;
}

// The guide's three rules (`with` true) or none, bound.
std::shared_ptr<const varnmap::PolicyRules> rules(bool with) {
    static std::string clients = make_list("10.1.%d.%d\n", 10000);
    static std::string senders = make_list("user%d.%d@example.org\n", 10000);
    std::string text = "list client_address vnmap_is_in_list_of_ip " + clients +
                       " -> REJECT 5.7.1 Access denied\n"
                       "list sender vnmap_is_in_cilist " +
                       senders +
                       " -> DEFER_IF_PERMIT 4.7.1 Sender on hold\n"
                       "throttle client_address vnthrottle_private P=7;S=1000000;R=1000000\n";
    auto set = std::make_shared<varnmap::PolicyRules>();
    std::string error;
    if (!varnmap::policy_parse_rules(with ? text : "", "bench", set.get(), &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
    }
    for (varnmap::PolicyRule &r : set->rules)
        r.fn = bound(r.routine);
    return set;
}

void BM_ReadRequest(benchmark::State &state) {
    for (auto _ : state) {
        varnmap::PolicyRequest req;
        size_t used = 0;
        std::string why;
        benchmark::DoNotOptimize(varnmap::policy_read_request(
            full_request.data(), full_request.size(), &req, &used, &why));
    }
}
BENCHMARK(BM_ReadRequest);

void BM_Decide(benchmark::State &state) {
    auto set = rules(state.range(0) != 0);
    varnmap::PolicyRequest req;
    size_t used = 0;
    std::string why;
    varnmap::policy_read_request(full_request.data(), full_request.size(), &req, &used, &why);
    varnmap::policy_decide(*set, req); // the lists load on first use
    for (auto _ : state)
        benchmark::DoNotOptimize(varnmap::policy_decide(*set, req));
}
BENCHMARK(BM_Decide)->Arg(0)->Arg(1)->ArgName("rules");

void BM_RoundTrip(benchmark::State &state) {
    varnmap::Session session;
    varnmap::PolicyService svc(session, "bench");
    svc.use(rules(state.range(0) != 0));
    int sv[2], stop[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe(stop) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    varnmap::PolicyOptions options;
    options.idle_timeout = 60;
    std::thread server(
        [&] { varnmap::policy_converse(svc, sv[1], sv[1], stop[0], options, nullptr); });
    char answer[256];
    for (auto _ : state) {
        if (write(sv[0], full_request.data(), full_request.size()) !=
            static_cast<ssize_t>(full_request.size()))
            break;
        // Answers are small: one read brings all of it in practice; read on
        // until the empty line in case it does not.
        size_t got = 0;
        while (got < 2 || memcmp(answer + got - 2, "\n\n", 2) != 0) {
            ssize_t n = read(sv[0], answer + got, sizeof(answer) - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    close(stop[1]);
    server.join();
    close(stop[0]);
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgName("rules")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
