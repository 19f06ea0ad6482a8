/*
 * Parses the zelquist-cli command line into CliOptions and holds the usage text printed with its
 * errors. Arguments are scanned once from left to right. A help or version flag ends the scan at
 * once. Options that take a value consume the argument after them. Anything else that does not
 * start with a dash is collected, and exactly two collected words become IP and IMAGE. On failure
 * the error text is set and nothing is returned.
 */
#include "tools/cli/cli_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace zelquist::cli {

const char USAGE[] =
    "Usage: zelquist-cli [options] IP IMAGE\n"
    "Writes the firmware image IMAGE to the device at IP over TFTP.\n"
    "\n"
    "The device password is asked for on the terminal (without echo), read\n"
    "from standard input when that is no terminal, or read from a file.\n"
    "\n"
    "Options:\n"
    "  --password-file F  read the password from the first line of F\n"
    "  --tries N          tries per packet for this run (default: the stored count, 3)\n"
    "  --save             store IP, IMAGE and the try count after a success\n"
    "  -V, --version      show the version\n"
    "  -h, --help         show this text\n"
    "\n"
    "Exit status: 0 upgraded; 1 usage error; 2 invalid IP address;\n"
    "3 local file error; 4 device refused or did not respond; 5 transfer\n"
    "failed; 6 local network error; 130 cancelled.\n";

namespace {
// Accepts only a base-10 integer that fills the whole text and fits in 32 bits. Zero and negative
// counts pass, so "--tries -1" gives -1. "12x", "" and "99999999999" are refused, the last through
// ERANGE or the range check.
bool ParseTries(const char* text, std::int32_t& out) {
  // strtol reports overflow only through errno, so any leftover value from earlier calls must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}
}  // namespace

std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error) {
  CliOptions options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as the option's value, even one that starts with a dash. At the
    // end of argv it returns null and leaves i unchanged.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Help and version return before IP and IMAGE are checked, so "zelquist-cli -h" alone
    // succeeds. Any argument after them is never looked at.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    } else if (arg == "--version" || arg == "-V") {
      options.version = true;
      return options;
    } else if (arg == "--save") {
      options.save = true;
    } else if (arg == "--password-file") {
      const char* v = value();
      // The comma expression stores the message in error and then returns nullopt.
      if (!v) return error = "--password-file needs a file", std::nullopt;
      options.password_file = v;
    } else if (arg == "--tries") {
      const char* v = value();
      std::int32_t n;
      if (!v || !ParseTries(v, n)) return error = "--tries needs a whole number", std::nullopt;
      // When an option is given more than once, the last value wins.
      options.tries = n;
    } else if (arg == "--password") {
      return error = "the password is never taken from the command line (others can read it there); "
                     "use --password-file or standard input",
             std::nullopt;
    } else if (arg == "--") {
      // After "--" every argument is positional, so an image named "-x.img" can still be given.
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return error = "unknown option " + arg, std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return error = "expected IP and IMAGE", std::nullopt;
  options.ip = positional[0];
  options.image = positional[1];
  return options;
}

}  // namespace zelquist::cli
