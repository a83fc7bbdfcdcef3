// The child runner's bounds as a test that judges a child by its progress
// sees them.
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>

namespace {

// Time that moves only as the runner looks at it (once the child has been
// heard) or hears the child, by steps of the test's choosing: a bound is met
// after so many looks or so much output, however slowly a busy machine runs
// the child.
class StepClock : public qmtest::ChildClock {
 public:
  StepClock(double per_look, double per_output) : per_look_(per_look), per_output_(per_output) {}
  double now() override { return t_ += heard_ ? per_look_ : 0; }
  void heard(size_t) override {
    heard_ = true;
    t_ += per_output_;
  }

 private:
  double per_look_, per_output_, t_ = 0;
  bool heard_ = false;
};

// A child that stops printing is ended by the quiet bound long before its
// total one, and what it printed before is kept.
TEST(Child, OneThatGoesQuietIsEndedByTheQuietBound) {
  StepClock clock(0.25, 0);
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c", "echo step 1; exec sleep 1000"};
  c.timeout_s = 1000;
  c.quiet_s = 1;
  c.clock = &clock;
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_TRUE(r.quiet);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "step 1\n");
}

// The total bound still holds for a child that is never quiet for its quiet
// bound: each output moves the clock a tenth of a second, half the quiet
// bound, and ten of them reach the total.
TEST(Child, OneThatKeepsPrintingIsEndedByTheTotalBound) {
  StepClock clock(0, 0.1);
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c", "while :; do echo step; done"};
  c.timeout_s = 1;
  c.quiet_s = 0.2;
  c.clock = &clock;
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_FALSE(r.quiet);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output.rfind("step\n", 0), 0u);
}

// A child that prints every 0.3 s for 6 s, twice its quiet bound of 3 s
// with each gap a tenth of it, is ended as quiet only when none of what it
// prints after its first output is progress: a line that starts with the
// prefix restarts the quiet clock (any output, without a prefix), one that
// holds it elsewhere does not, nor does a progress line long past. Each
// printf is one write, which the runner reads whole.
struct QuietCase {
  const char* name;
  const char* progress;  // ChildCommand::progress
  const char* first;     // what the child prints first (printf's format)
  const char* each;      // and then every 0.3 s
  bool quiet;
  friend void PrintTo(const QuietCase& q, std::ostream* os) { *os << q.name; }
};

class ChildQuiet : public testing::TestWithParam<QuietCase> {};

TEST_P(ChildQuiet, OnlyProgressRestartsTheQuietClock) {
  const QuietCase& q = GetParam();
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c",
            std::string("printf '") + q.first + "'; for i in $(seq 20); do sleep 0.3; printf '" +
                q.each + "'; done"};
  c.quiet_s = 3;
  c.timeout_s = 60;
  c.progress = q.progress;
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_EQ(r.quiet, q.quiet) << r.output;
  EXPECT_EQ(r.exit_code, q.quiet ? -1 : 0) << r.output;
  EXPECT_EQ(r.timed_out, q.quiet) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildQuiet,
    testing::Values(QuietCase{"AnyOutputWithoutAPrefix", "", "other\\n", "other\\n", false},
                    QuietCase{"LinesWithThePrefix", "drawn: ", "drawn: a\\n", "drawn: a\\n", false},
                    QuietCase{"OnlyOtherLines", "drawn: ", "other drawn: a\\n", "other drawn: a\\n",
                              true},
                    // The progress line is not the last of what one read brings.
                    QuietCase{"ProgressFollowedByAnotherLine", "drawn: ", "drawn: a\\nother\\n",
                              "drawn: a\\nother\\n", false},
                    // Only lines not seen before count: an early one is not heard again.
                    QuietCase{"OneEarlyProgressLine", "drawn: ", "drawn: a\\n", "other\\n", true}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

}  // namespace
