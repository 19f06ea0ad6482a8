#include "tools/cli/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace zelquist::cli {

namespace {

std::optional<std::string> FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);  // no line at all is the empty password
  if (in.bad()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> ReadPassword(const std::optional<std::string>& file) {
  if (file) {
    std::ifstream in(*file);
    if (!in) return std::nullopt;
    return FirstLine(in);
  }
  if (!::isatty(STDIN_FILENO)) return FirstLine(std::cin);

  std::fputs("Device password: ", stderr);
  std::fflush(stderr);
  termios saved{};
  ::tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::optional<std::string> password = FirstLine(std::cin);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  return password;
}

}  // namespace zelquist::cli
