// The throttle's events (throttle_events.h) and the one writer that words
// them as the trace: what an observer is told of a parse, a request and an
// evaluation of each kind, and the writer's lines for each event, literal.
#include <string.h>

#include <functional>

#include "throttle_events.h"
#include "throttle_test_util.h"
#include "varn_core.h"

using namespace throttle_test;

namespace {

// Checks the chain from evaluation to trace text in two halves, with an observer of its own for
// each. Recorder turns events into strings, so a test can compare a whole sequence, order
// included; it is passed to an evaluation on slots the fixture owns, then to the parse and to a
// full request. Lines takes the other half: events built by hand go into the trace writer and its
// wording is caught before it reaches the log. The last test lets the default writer log for real.
// Times start from T0, the first second of a sample, so the sample number in an expected line is
// T0 >> 7 = 1000000.
const int64_t T0 = int64_t{1000000} * 128; // start of sample 1000000 at P=7

// Every event as one line of text, in the order told.
class Recorder : public throttle_observer {
  public:
    // Grows by one entry per call and is not cleared here, so a test that wants a fresh sequence
    // makes a new Recorder.
    std::vector<std::string> seen;
    void parsed(const throttle_probe_t &p, int context) override {
        char b[200];
        snprintf(b, sizeof(b), "parsed %s P=%d S=%d B=%d L=%d R=%d C=%d", p.ip, p.period,
                 p.slowdown_threshold, p.blocking_threshold, p.linger, p.rate, context);
        seen.push_back(b);
    }
    // The step goes in as its number, so an expected line can be built from the _throttle_table_
    // constant with std::to_string.
    void table(const throttle_table_event_t &t) override {
        seen.push_back("table " + std::to_string(t.context) + " " + std::to_string(t.shared) + " " +
                       std::to_string(t.step));
    }
    void evaluation(const char *ip, int32_t sample, int64_t now, int on_redis) override {
        seen.push_back("evaluation " + std::string(ip) + " " + std::to_string(sample) + " " +
                       std::to_string(now) + " " + std::to_string(on_redis));
    }
    // The owner field may fill its whole length without a closing NUL, so strnlen stops at
    // owner_len. The last argument is left out of the text, so these tests do not check it here.
    void slot_before(const char *owner, size_t owner_len, int32_t wait, int32_t hits, int32_t last,
                     int32_t block, int) override {
        seen.push_back("before '" + std::string(owner, strnlen(owner, owner_len)) + "' wait " +
                       std::to_string(wait) + " hits " + std::to_string(hits) + " last " +
                       std::to_string(last) + " block " + std::to_string(block));
    }
    void step(const throttle_step_t &s) override {
        // Indexed by s.kind, so the names must stand in the order of the step constants: take-over
        // 0, busy 1, same 2, later 3. A new kind needs a name here, or the lookup reads past the
        // array.
        static const char *const kinds[] = {"take-over", "busy", "same", "later"};
        // The block part appears only when has_block is set. A step that did no blocking check
        // thus reads differently from one whose blocking status is 0.
        seen.push_back(std::string("step ") + kinds[s.kind] + " hits " + std::to_string(s.hits) +
                       (s.has_block != 0 ? " block " + std::to_string(s.block) : "") + " wait " +
                       std::to_string(s.wait_time));
    }
    void hold_capped(const char *, int from, int to) override {
        seen.push_back("capped " + std::to_string(from) + " to " + std::to_string(to));
    }
    void decision(const char *, int wait) override {
        seen.push_back("decision " + std::to_string(wait));
    }
    // Takes exactly len bytes and does not look for a NUL, so a wrong length from the caller shows
    // up in the compared string.
    void text(const char *t, size_t len) override { seen.push_back("text " + std::string(t, len)); }
};

// Gives each test a zeroed slot table of its own and an empty trace record with recording on. The
// tests rely on that last part: their closing check for an empty trace would prove nothing if
// recording were off.
class ThrottleEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        varnhost::record(true);
        varnhost::clear_recorded();
        memset(slots, 0, sizeof(slots));
    }
    // Recording is a switch of the whole process, so it is turned off again for the tests that
    // follow.
    void TearDown() override { varnhost::record(false); }

    // One evaluation on the test's own slots at `now`, observed, then the
    // decision it makes.
    std::vector<std::string> evaluate(const char *ip, int S, int B, int L, int R, int64_t now) {
        Recorder rec;
        throttle_probe_t probe{ip, 7, S, B, L, R, 0};
        // The time is an argument, so the cases run through here do not need the injected clock.
        // The same recorder goes to both calls, which puts the evaluation's events and the
        // decision in one sequence.
        int wait = _throttle_evaluate_slots(slots, &probe, now, &rec);
        _throttle_decision_of(ip, wait, &rec);
        return rec.seen;
    }
    throttle_t slots[_throttle_hash_size];
};

// A table of requests, each with the slot it finds, and what the observer
// is told; nothing reaches the trace log, which is off.
TEST_F(ThrottleEvents, ObserverSeesEachStepOfTheEvaluation) {
    const std::string s0 = std::to_string(T0 >> 7);
    const std::string busy_owner = [] {
        // Another address of the slot of 10.0.0.1.
        for (int i = 0;; i++) {
            std::string s = "10.9." + std::to_string(i);
            if (slot_of(s) == slot_of("10.0.0.1"))
                return s;
        }
    }();
    struct Case {
        const char *label;
        // Runs on a zeroed slot, so a case sets just the fields it needs and an empty function
        // stands for a free slot.
        std::function<void(throttle_t &)> set; // the slot of 10.0.0.1 before
        int S, B, L, R;
        std::vector<std::string> want;
    } cases[] = {
        {"take-over of a free slot",
         [](throttle_t &) {},
         -1,
         -1,
         -1,
         0,
         {"evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0",
          "before '' wait 0 hits 0 last 0 block 0", "step take-over hits 1 wait 0", "decision 0"}},
        {"busy owner",
         [&](throttle_t &s) {
             // The slot belongs to another address with 3 hits in the current sample. The caller
             // does not get the slot: the step reports 0 hits for it, and it is accepted with no
             // wait.
             snprintf(s.ip, sizeof(s.ip), "%s", busy_owner.c_str());
             s.hits = 3, s.sample = static_cast<int32_t>(T0 >> 7);
         },
         -1,
         -1,
         -1,
         0,
         {"evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0",
          "before '" + busy_owner + "' wait 0 hits 3 last " + s0 + " block 0",
          "step busy hits 0 wait 0", "decision 0"}},
        {"same sample, block and reject",
         [](throttle_t &s) {
             // One hit is already counted in this sample, so the request makes it 2. With B=10 the
             // step carries a blocking status and the decision is -1, the reject, although the
             // wait is still 0.
             strcpy(s.ip, "10.0.0.1");
             s.hits = 1, s.sample = static_cast<int32_t>(T0 >> 7);
         },
         -1,
         10,
         -1,
         0,
         {"evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0",
          "before '10.0.0.1' wait 0 hits 1 last " + s0 + " block 0",
          "step same hits 2 block 2 wait 0", "decision -1"}},
        // decay 360 x 5 x 128 / 3600 = 64: 100 - 64 = 36; growth 20 x 3600
        // / 128 = 562, 202 above S, / R = 2: hold 38.
        {"later sample, decay and growth",
         [](throttle_t &s) {
             // The divisions drop the remainder: 562.5 becomes 562 and 202 / 100 becomes 2, so the
             // hold is 36 + 2 = 38. The 20 hits reported are those of the earlier sample, not of
             // this request.
             strcpy(s.ip, "10.0.0.1");
             s.wait_time = 100, s.hits = 20, s.sample = static_cast<int32_t>((T0 >> 7) - 5);
         },
         360,
         -1,
         360,
         100,
         {"evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0",
          "before '10.0.0.1' wait 100 hits 20 last " + std::to_string((T0 >> 7) - 5) + " block 0",
          "step later hits 20 wait 38", "decision 38"}},
        // 20000 x 3600 / 128 = 562500 above S=360 by 562140, / 100 = 5621.
        {"hold capped",
         [](throttle_t &s) {
             strcpy(s.ip, "10.0.0.1");
             // With L=-1 and no earlier wait there is nothing to decay, so the hold is the growth
             // alone. The step reports the uncapped 5621; the cap is a separate event after it,
             // and the decision carries the capped 3600.
             s.hits = 20000, s.sample = static_cast<int32_t>((T0 >> 7) - 1);
         },
         360,
         -1,
         -1,
         100,
         {"evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0",
          "before '10.0.0.1' wait 0 hits 20000 last " + std::to_string((T0 >> 7) - 1) + " block 0",
          "step later hits 20000 wait 5621", "capped 5621 to 3600", "decision 3600"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Wipes what the previous case left, since the cases share one slot and would otherwise
        // start from each other's hits and wait.
        memset(slots, 0, sizeof(slots));
        c.set(slots[slot_of("10.0.0.1")]);
        EXPECT_EQ(evaluate("10.0.0.1", c.S, c.B, c.L, c.R, T0), c.want);
    }
    // Checked once after the loop, for lines of whichever thread, so it covers all the cases
    // together.
    EXPECT_EQ(traces(true), std::vector<std::string>{}) << "an observed call wrote the trace";
}

// The parse alone tells the parameters and the trace text of a bad token;
// a request tells the table's steps from the layers below it as well.
TEST_F(ThrottleEvents, ObserverSeesTheParseAndTheTableOfARequest) {
    // _throttle_decide is given no time, so the clock is fixed here; the evaluation lines expected
    // below contain T0.
    use_clock(T0);
    // The number must be new to the process, or the first request below would find a table already
    // there instead of creating it.
    int context = support::unique_context(7100);
    // X is not a known parameter. The parse reports it and carries on: B and C still count, and
    // the parameters not given come out as P=7, S=-1, L=-1 and R=0.
    std::string arg = "10.0.0.1;B=10;X=1;C=" + std::to_string(context);
    Recorder parse;
    throttle_probe_t probe;
    throttle_address_t address;
    // Starts at a value that is not the context, so the check below shows that the parse wrote it.
    int got = -2;
    ASSERT_TRUE(_throttle_parse_arg(arg.data(), static_cast<int>(arg.size()), &probe, &got,
                                    &address, &parse));
    EXPECT_EQ(got, context);
    EXPECT_EQ(parse.seen, (std::vector<std::string>{"text 10.0.0.1: invalid parameter X",
                                                    "parsed 10.0.0.1 P=7 S=-1 B=10 L=-1 R=0 C=" +
                                                        std::to_string(context)}));
    Recorder too_long;
    // An argument of 300 bytes is refused as a whole: the parse returns false and tells one text
    // event, with no parsed event after it.
    std::string long_arg(300, 'a');
    EXPECT_FALSE(_throttle_parse_arg(long_arg.data(), 300, &probe, &got, &address, &too_long));
    EXPECT_EQ(too_long.seen,
              std::vector<std::string>{"text argument of 300 bytes is too long - not evaluated"});

    const std::string c = std::to_string(context), s0 = std::to_string(T0 >> 7);
    // The order matters. The first request creates the table and is hit 1, with a wait of 0; the
    // second finds that table and is hit 2 of the same sample, which B=10 rejects with -1.
    for (int step : {_throttle_table_created, _throttle_table_exists}) {
        SCOPED_TRACE(step);
        Recorder rec;
        throttle_decision_t d;
        ASSERT_TRUE(_throttle_decide(arg.data(), static_cast<int>(arg.size()), 0, &d, &rec));
        EXPECT_EQ(d.wait_time, step == _throttle_table_created ? 0 : -1);
        // Entries 0 and 1 are the parse's text and parsed events, as above, so the table's step is
        // entry 2 and the evaluation entry 3. The assert keeps those two lookups within the
        // vector.
        ASSERT_GE(rec.seen.size(), 4u);
        EXPECT_EQ(rec.seen[2], "table " + c + " 0 " + std::to_string(step));
        EXPECT_EQ(rec.seen[3], "evaluation 10.0.0.1 " + s0 + " " + std::to_string(T0) + " 0");
    }
    EXPECT_EQ(traces(true), std::vector<std::string>{}) << "an observed call wrote the trace";
}

// The writer's lines, as the throttle trace has always worded them.
class Lines : public throttle_trace_writer {
  public:
    std::vector<std::string> got;

  protected:
    // Receives the worded line without the process and thread prefix, which is why the expected
    // lines below have none. The text is copied, so the writer may reuse its buffer.
    void line(const char *text, size_t len) override { got.emplace_back(text, len); }
};

TEST(ThrottleTraceWriter, WritesEachEventAsItsTraceLines) {
    using V = std::vector<std::string>;
    // After the address come period, S, B, L and R. The trace line puts them in another order: L,
    // P, R, S, B.
    throttle_probe_t probe{"10.0.0.1", 7, -1, 10, -1, 0, 0};
    char owner[16];
    memcpy(owner, "0123456789abcdef", 16); // a damaged slot: no NUL in the field
    struct Case {
        const char *label;
        std::function<void(throttle_observer &)> tell;
        V want;
    } cases[] = {
        {"parameters",
         [&](throttle_observer &w) { w.parsed(probe, 4); },
         {"10.0.0.1: L=-1, P=7, R=0, S=-1, B=10"}},
        {"table created",
         [](throttle_observer &w) {
             w.table({4, 1, _throttle_table_created, nullptr});
         },
         {"Creating new table for context 4"}},
        {"table exists",
         [](throttle_observer &w) {
             w.table({4, 0, _throttle_table_exists, nullptr});
         },
         {"table for context 4 exists."}},
        {"table mapping",
         [](throttle_observer &w) {
             w.table({4, 1, _throttle_table_mapping, nullptr});
         },
         {"Mapping context 4 table"}},
        {"table extending",
         [](throttle_observer &w) {
             w.table({4, 1, _throttle_table_extending, "/t/.4.map"});
         },
         {"Extending /t/.4.map"}},
        {"evaluation",
         [](throttle_observer &w) { w.evaluation("10.0.0.1", 5, 640, 0); },
         {"10.0.0.1: 5 starting evaluation - current time = 640"}},
        {"evaluation on Redis",
         [](throttle_observer &w) { w.evaluation("10.0.0.1", 5, 640, 1); },
         {"10.0.0.1: 5 starting evaluation on Redis - current time = 640"}},
        {"slot before",
         [](throttle_observer &w) { w.slot_before("10.0.0.1", 16, 3, 4, 5, 6, 0); },
         {"10.0.0.1: wait time = 3, current hits = 4, last recorded = 5"}},
        {"slot before, no NUL",
         [&](throttle_observer &w) { w.slot_before(owner, 16, 0, 1, 2, 0, 0); },
         {"0123456789abcdef: wait time = 0, current hits = 1, last recorded = 2"}},
        {"take-over",
         [](throttle_observer &w) {
             w.step({_throttle_step_take_over, "10.0.0.1", 5, 0, 1, 0, 0, 0});
         },
         {"10.0.0.1: 5: new IP address for this slot"}},
        {"take-over on Redis",
         [](throttle_observer &w) {
             w.step({_throttle_step_take_over, "10.0.0.1", 5, 1, 1, 0, 0, 0});
         },
         {"10.0.0.1: 5: new key"}},
        {"busy",
         [](throttle_observer &w) {
             // A busy slot is told to an observer but has no trace line, so the expected list is
             // empty.
             w.step({_throttle_step_busy, "10.0.0.1", 5, 0, 0, 0, 0, 0});
         },
         {}},
        {"same sample",
         [](throttle_observer &w) {
             w.step({_throttle_step_same, "10.0.0.1", 5, 0, 7, 0, 0, 0});
         },
         {"10.0.0.1: 5: 7 hits in current sample"}},
        {"same sample, block",
         [](throttle_observer &w) {
             // With has_block set, one step gives two lines, the hits first and then the blocking
             // status 3. The case before it has has_block 0 and gives the first line alone.
             w.step({_throttle_step_same, "10.0.0.1", 5, 0, 7, 1, 3, 0});
         },
         {"10.0.0.1: 5: 7 hits in current sample", "10.0.0.1: 5: blocking status = 3"}},
        {"later sample",
         [](throttle_observer &w) {
             w.step({_throttle_step_later, "10.0.0.1", 5, 0, 20, 0, 0, 38});
         },
         {"10.0.0.1: 5: 20 hits in previous sample",
          "10.0.0.1: 5: updating counters - wait time = 38"}},
        {"capped",
         [](throttle_observer &w) { w.hold_capped("10.0.0.1", 5621, 3600); },
         {"10.0.0.1: hold of 5621 second(s) capped at 3600 (VARN_THROTTLE_MAX_HOLD)"}},
        {"reject",
         [](throttle_observer &w) { w.decision("10.0.0.1", -1); },
         {"10.0.0.1: Rejecting connection"}},
        {"hold",
         [](throttle_observer &w) { w.decision("10.0.0.1", 38); },
         {"10.0.0.1: Holding connection for 38 second(s)"}},
        {"accept",
         [](throttle_observer &w) { w.decision("10.0.0.1", 0); },
         {"10.0.0.1: accepting connection with no wait"}},
        {"text",
         [](throttle_observer &w) { w.text("VARN_TMP not configured", 23); },
         {"VARN_TMP not configured"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new writer for each case, so lines of an earlier case cannot be taken for this one's.
        Lines w;
        c.tell(w);
        EXPECT_EQ(w.got, c.want);
    }
}

// The default writer's line goes to the trace log with the prefix of the
// calling process and thread, cut to 1023 characters.
TEST(ThrottleTraceWriter, LinesReachTheTraceLogPrefixedAndCut) {
    // This test has no fixture, so it switches recording on and off itself and clears what earlier
    // tests recorded.
    varnhost::record(true);
    varnhost::clear_recorded();
    const std::string long_text(2000, 'x');
    _throttle_trace_writer()->text("short", 5);
    _throttle_trace_writer()->text(long_text.data(), long_text.size());
    varnhost::record(false);
    std::string prefix = "throttle p=" + std::to_string(getpid()) +
                         " t=" + std::to_string(syscall(SYS_gettid)) + " ";
    std::vector<std::string> lines = varnhost::recorded_texts(varnhost::Log::trace);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], prefix + "short");
    // The limit of 1023 counts the prefix too: a prefix of 30 characters leaves 993 of the 2000.
    // The rest is dropped, not carried to another line, as the count of 2 above shows.
    EXPECT_EQ(lines[1], prefix + long_text.substr(0, 1023 - prefix.size()));
}

} // namespace
