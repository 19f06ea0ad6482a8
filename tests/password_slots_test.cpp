// SPDX-License-Identifier: MIT
// The fleet's passwords: each read back as given (empty and long ones
// alike), the strings handed over wiped, and a forked process, once it has
// forgotten them, holds none of them while the fleet's process still does.
#include "cli/rollout/password_slots.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelquist::cli {
namespace {

TEST(PasswordSlotsTest, ReadBackWipedGivenAndForgottenInAForkedProcess) {
  const std::vector<std::string> given = {"s3cret", "", std::string(127, 'x'), "pw three", std::string(5000, 'y')};
  std::vector<std::string> handed = given;
  PasswordSlots slots(handed);
  ASSERT_EQ(slots.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(slots[i], given[i]) << i;
    EXPECT_EQ(handed[i].find_first_not_of('\0'), std::string::npos) << i;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    slots.ForgetInChild();
    int kept = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) kept += !slots[i].empty();
    ::_exit(kept);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "passwords the forked process still holds";
  for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(slots[i], given[i]) << i;
}

}  // namespace
}  // namespace zelquist::cli
