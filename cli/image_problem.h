// SPDX-License-Identifier: MIT
// Why an image could not be loaded, in the system's words, found again
// from the file itself: the message box only names the kind of failure.
#pragma once

#include <string>

namespace zelquist::cli {

// "No such file or directory", "not a regular file", "marked read-only",
// ...; empty when the file shows nothing wrong now.
std::string DescribeImageProblem(const std::string& path);

}  // namespace zelquist::cli
