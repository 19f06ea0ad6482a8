// SPDX-License-Identifier: MIT
#include "journal/operator_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelquist::journal {

namespace {

// The variables that name the user who raised a command to root.
constexpr const char* kCallerVariables[] = {"SUDO_USER", "DOAS_USER"};

// Asks the password database through getpwuid_r with a buffer of the size sysconf gives, or 16384
// bytes when it gives none; a uid without an entry or with an empty name comes back as "#" and its
// number, so uid 1234 gives "#1234".
std::string UserName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  // Appended, not "#" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O2.
  std::string number = "#";
  return number.append(std::to_string(uid));
}

}  // namespace

// Only a real uid of 0 reads the caller variables, SUDO_USER before DOAS_USER; an empty one, or
// one naming root's own account, is passed over, so root logged in as root keeps an empty account,
// while sudo from alice gives name alice, account root.
Operator OperatorOf(uid_t uid, const std::function<const char*(const char*)>& env) {
  Operator who{UserName(uid), {}};
  if (uid != 0) return who;
  for (const char* variable : kCallerVariables) {
    const char* caller = env(variable);
    if (!caller || !*caller || who.name == caller) continue;
    return {caller, who.name};
  }
  return who;
}

// A function-local static: worked out on the first call only, so later changes to the environment
// are never seen.
const Operator& RunningOperator() {
  static const Operator running = OperatorOf(::getuid(), [](const char* name) { return std::getenv(name); });
  return running;
}

// With name alice and account root this gives "alice (as root)".
std::string OperatorText(const std::string& name, const std::string& account) {
  return account.empty() ? name : name + " (as " + account + ")";
}

}  // namespace zelquist::journal
