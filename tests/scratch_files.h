// SPDX-License-Identifier: MIT
// Scratch folders and files for tests.
#pragma once

#include <cstddef>
#include <string>

namespace zelquist::testing {

// A fresh scratch folder under the system's temporary folder.
std::string MakeScratchDir(const char* tag);
void RemoveTree(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::string RandomBytes(std::size_t size, unsigned seed);

}  // namespace zelquist::testing
