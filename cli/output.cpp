// SPDX-License-Identifier: MIT
#include "cli/output.h"

#include <unistd.h>

#include "private_files/private_files.h"

namespace zelquist::cli {

void WriteAll(int fd, std::string_view text) {
  // Returns nothing, so callers never learn whether the text was written.
  files::WriteAll(fd, text);  // closed or broken: nobody reads any more
}

std::string ErrorLine(std::string_view what, std::string_view detail) {
  // ErrorLine("cannot read", "x") gives "zelquist-cli: cannot read: x\n"; an empty detail leaves
  // out the second ": ".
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
