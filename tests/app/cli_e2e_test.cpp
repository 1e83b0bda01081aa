// The command-line front end, run as a user runs it.
#include <gtest/gtest.h>

#include "support/process.h"

TEST(CliTest, VersionPrintsNameAndExitsZero) {
  auto r = zvtest::RunCommand({ZV_CLI_PATH, "--version"}, 30000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("zorvane-cli "), std::string::npos) << r.out;
}

TEST(CliTest, UnknownUsagePrintsHelpOnStderrAndFails) {
  auto r = zvtest::RunCommand({ZV_CLI_PATH}, 30000);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
}
