// Tests of the one reading of a numeric tailor option (throttle_tailor.h):
// the values it takes, the ones it refuses with its default, and its one
// warning line per option and process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_tailor.h"
#include "varn_stand_in.h"

namespace {

const char _name[] = "VARN_TEST_NUMBER";

class ThrottleTailorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        varnhost::record(true);
        varnhost::clear_recorded();
    }
    void TearDown() override {
        varnhost::unset_tailor(_name);
        varnhost::record(false);
    }
};

// Decimal digits from MIN to MAX and nothing else; unset or empty is the
// default without a word, anything else the default with one line.
TEST_F(ThrottleTailorTest, ReadsDecimalDigitsInRangeAndNothingElse) {
    struct row_t {
        const char *label;
        const char *value; // null: unset
        int min, max;
        int want;
        bool told;
    };
    const row_t rows[] = {
        {"unset", nullptr, 1, 100, 7, false},
        {"empty", "", 1, 100, 7, false},
        {"digits", "42", 1, 100, 42, false},
        {"leading zeros", "0042", 1, 100, 42, false},
        {"the bounds", "100", 100, 100, 100, false},
        {"the top of the int range", "2147483647", 1, 2147483647, 2147483647, false},
        {"below the range", "0", 1, 100, 7, true},
        {"above the range", "101", 1, 100, 7, true},
        {"past the int range", "2147483648", 1, 2147483647, 7, true},
        {"many digits", "99999999999999999999999999", 1, 2147483647, 7, true},
        {"leading blank", " 42", 1, 100, 7, true},
        {"trailing blank", "42 ", 1, 100, 7, true},
        {"plus sign", "+42", 1, 100, 7, true},
        {"minus sign", "-5", 1, 100, 7, true},
        {"unit", "10ms", 1, 100, 7, true},
        {"hex", "0x10", 1, 100, 7, true},
        {"word", "fast", 1, 100, 7, true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.label);
        varnhost::clear_recorded();
        if (r.value == nullptr)
            varnhost::unset_tailor(_name);
        else
            varnhost::set_tailor(_name, r.value);
        std::atomic<int> told{0};
        EXPECT_EQ(_throttle_tailor_int(_name, r.min, r.max, 7, &told), r.want);
        std::vector<std::string> want;
        if (r.told)
            want.push_back(std::string("throttle: VARN_TEST_NUMBER=") + r.value +
                           " is not a whole number from " + std::to_string(r.min) + " to " +
                           std::to_string(r.max) + "; 7 is used");
        EXPECT_EQ(support::warnings(), want);
        EXPECT_EQ(told.load(), r.told ? 1 : 0);
    }
}

// A bad value read again and again is told once; a reader that passes no
// flag (the command, predicting the library) tells nothing; at most 40 bytes
// of the value go into the line.
TEST_F(ThrottleTailorTest, TellsABadValueOnceAndCutsItInTheLine) {
    std::string value(100, 'z');
    varnhost::set_tailor(_name, value);
    std::atomic<int> told{0};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(_throttle_tailor_int(_name, 1, 10, 5, &told), 5);
    EXPECT_EQ(_throttle_tailor_int(_name, 1, 10, 5, nullptr), 5);
    EXPECT_EQ(support::warnings(),
              std::vector<std::string>{"throttle: VARN_TEST_NUMBER=" + value.substr(0, 40) +
                                       " is not a whole number from 1 to 10; 5 is used"});
}

} // namespace
