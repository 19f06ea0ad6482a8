// SPDX-License-Identifier: MIT
// Who runs this program, as the journal keeps it: in a team's journal, the
// person behind each attempt.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zelquist::journal {

struct Operator {
  // The user's name from the password database, "#UID" for a user id that
  // has none (as sudo writes one); under sudo or doas as root, the user who
  // called it.
  std::string name;
  // The account the program ran as when that is not the operator's own
  // ("root" under sudo); empty otherwise.
  std::string account;
};

// The operator of a process whose real user id is uid, with env reading its
// environment. SUDO_USER and DOAS_USER are believed only from root: any
// other user can set them, while root could write any journal line anyway.
// `sudo -u bob` therefore shows bob, the account that did the work.
Operator OperatorOf(uid_t uid, const std::function<const char*(const char*)>& env);

// This process's operator, worked out once.
const Operator& RunningOperator();

// As a table shows it: "alice", "alice (as root)"; empty for none.
std::string OperatorText(const std::string& name, const std::string& account);

}  // namespace zelquist::journal
