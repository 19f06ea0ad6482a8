// SPDX-License-Identifier: MIT
// Reads the device password without letting it reach the command line.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

namespace zelquist::cli {

struct PasswordInput {
  std::optional<std::string> password;  // set when read
  std::string error;                    // why not, for the user
  int signal = 0;                       // a stop signal came first
  // Wiped on every way out, also where a copy was moved out of it (a
  // short string's bytes stay behind in its own buffer).
  ~PasswordInput() {
    if (!password) return;
    password->resize(password->capacity());  // zeroes what lies past the size
    std::fill(password->begin(), password->end(), '\0');
  }
};

// From the first line of file, or else from the terminal without echo, or
// from standard input when that is no terminal. An input that cannot be
// read, or ends before any character or newline, is an error, never an
// empty password; an empty line is the empty password. A stop signal ends
// the prompt at once, and the terminal gets its echo back on every way out.
PasswordInput ReadPassword(const std::optional<std::string>& file);

}  // namespace zelquist::cli
