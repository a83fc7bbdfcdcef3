// The child runner's bounds as a test that judges a child by its progress
// sees them.
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A child that stops printing is ended by the quiet bound long before its
// total one, and what it printed before is kept.
TEST(Child, OneThatGoesQuietIsEndedByTheQuietBound) {
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c", "echo step 1; exec sleep 1000"};
  c.timeout_s = 1000;
  c.quiet_s = 1;
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_TRUE(r.quiet);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "step 1\n");
}

// The total bound still holds for a child that never goes quiet for long.
TEST(Child, OneThatKeepsPrintingIsEndedByTheTotalBound) {
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c", "while :; do echo step; sleep 0.1; done"};
  c.timeout_s = 1;
  c.quiet_s = 1000;
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_FALSE(r.quiet);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output.rfind("step\n", 0), 0u);
}

}  // namespace
