// SPDX-License-Identifier: MIT
// What is said of an image: why it could not be loaded, in the system's
// words, found again from the file itself (the message box only names the
// kind of failure), and what is about to be sent. Paths come escaped.
#pragma once

#include <cstdint>
#include <string>

namespace zelquist::cli {

// "No such file or directory", "Permission denied", "Is a directory", "not
// a regular file of fixed size", "0 bytes", ...: why zelquist-cli, which
// only reads images, cannot load it; empty when the file shows nothing
// wrong now.
std::string DescribeImageProblem(const std::string& path);

// "fw.img: No such file or directory", or the path alone when the file
// shows nothing wrong now.
std::string ImageProblemDetail(const std::string& path);

// "fw.img: 3000 bytes, SHA-256 <hex>".
std::string FingerprintLine(const std::string& path, std::int64_t bytes, const std::string& digest);

// "fw.img: expected <hex>, the image has <hex>".
std::string DigestMismatchDetail(const std::string& path, const std::string& expected, const std::string& actual);

}  // namespace zelquist::cli
