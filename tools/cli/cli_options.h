// Command line of zelquist-cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelquist::cli {

struct CliOptions {
  std::string ip;
  std::string image;
  std::optional<std::string> password_file;
  std::optional<std::int32_t> tries;
  bool save = false;
  bool help = false;
  bool version = false;
};

// Returns the options, or an error text for the user.
std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error);

extern const char USAGE[];

}  // namespace zelquist::cli
