// Reads the device password without letting it reach the command line.
#pragma once

#include <optional>
#include <string>

namespace zelquist::cli {

// From the first line of file, or else from the terminal without echo, or
// from standard input when that is no terminal. Nothing on failure.
std::optional<std::string> ReadPassword(const std::optional<std::string>& file);

}  // namespace zelquist::cli
