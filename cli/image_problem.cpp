// SPDX-License-Identifier: MIT
#include "cli/image_problem.h"

#include "engine/image_file.h"
#include "journal/display_text.h"

namespace zelquist::cli {

// Empty when the read-only open finds nothing wrong; the file can still change before the upgrade
// opens it.
std::string DescribeImageProblem(const std::string& path) {
  // The same open the upgrade makes: an existing file, read only.
  return ImageOpenProblem(path.c_str(), ImageAccess::ReadOnly);
}

std::string ImageProblemDetail(const std::string& path) {
  const std::string reason = DescribeImageProblem(path);
  // With an empty reason only the escaped path is returned, for example "fw.img"; otherwise
  // "fw.img: reason".
  return journal::EscapeForTerminal(path) + (reason.empty() ? "" : ": " + reason);
}

std::string FingerprintLine(const std::string& path, std::int64_t bytes, const std::string& digest) {
  // Only the path is escaped; the digest is added as given.
  return journal::EscapeForTerminal(path) + ": " + std::to_string(bytes) + " bytes, SHA-256 " + digest;
}

std::string DigestMismatchDetail(const std::string& path, const std::string& expected, const std::string& actual) {
  return journal::EscapeForTerminal(path) + ": expected " + expected + ", the image has " + actual;
}

}  // namespace zelquist::cli
