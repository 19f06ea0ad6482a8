// SPDX-License-Identifier: MIT
#include "tools/cli/output.h"

#include <unistd.h>

#include <cerrno>

namespace zelquist::cli {

// Loops over partial writes and retries after EINTR. On any other error or a zero-byte write it
// gives up silently, leaving the rest unwritten.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: nobody reads any more
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Builds "<program>: what: detail\n". With an empty detail the second colon is left out, giving
// "<program>: what\n".
std::string ErrorLine(std::string_view what, std::string_view detail) {
  std::string line = std::string(kProgramName) + ": ";
  line += what;
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  return line + "\n";
}

void SayError(std::string_view what, std::string_view detail) { WriteAll(STDERR_FILENO, ErrorLine(what, detail)); }

}  // namespace zelquist::cli
