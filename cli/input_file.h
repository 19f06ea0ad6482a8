// SPDX-License-Identifier: MIT
// Files the user names as input (the hosts file, the password file): a
// regular file, or a pipe or FIFO that another program writes
// (`<(...)`). Opening never blocks, reading never holds more than one
// bounded line, and stop signals end a read that waits for a writer.
#pragma once

#include <cstddef>
#include <string>

namespace zelquist::cli {

// The open descriptor, or -1 with why in error (the path is not part of
// it). A device (/dev/zero), a folder or a socket is refused.
int OpenInputFile(const std::string& path, std::string& error);

// A file's permission bits as chmod takes them ("0640"), for messages that
// refuse a file others may use.
std::string ModeText(unsigned mode);

enum class LineRead {
  Line,     // a whole line (without its newline), or the last one without a newline
  End,      // the input ended before any byte of a line
  TooLong,  // more than limit bytes before the newline
  Stopped,  // a stop signal came first; signal holds it
  Failed,   // error holds errno
};

// One line, read byte by byte (nothing after it is consumed), while
// watching for stop signals; a trailing CR is dropped.
LineRead ReadInputLine(int fd, std::size_t limit, std::string& line, int& signal, int& error);

}  // namespace zelquist::cli
