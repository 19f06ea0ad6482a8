// SPDX-License-Identifier: MIT
#include "tests/scratch_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zelquist::testing {

std::string MakeScratchDir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string("zelquist-") + tag + "-XXXXXX")).string();
  // mkdtemp swaps the trailing XXXXXX in pattern for a unique suffix and creates the folder; on
  // failure the test run aborts.
  char* made = ::mkdtemp(pattern.data());
  if (!made) std::abort();
  ::chmod(made, 0777);
  return made;
}

void RemoveTree(const std::string& path) {
  // Failures are ignored, so a path that is already gone is no error.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The same size and seed always give the same bytes; each byte is the low eight bits of one
  // mt19937 draw.
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

}  // namespace zelquist::testing
