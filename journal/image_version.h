// SPDX-License-Identifier: MIT
// Versions of firmware images, as the user gives them (--image-version) and
// the journal keeps them, ordered as Debian orders package versions:
// [epoch:]upstream[-revision]; digits compare as numbers, everything else
// character by character with letters before non-letters, and a tilde
// before anything, even the end ("1.0~rc1" comes before "1.0").
#pragma once

#include <string>
#include <string_view>

namespace zelquist::journal {

// Why text is no version this program compares; empty when it is one. A
// version is at most 128 characters: an optional epoch (digits) and a
// colon, an upstream part that starts with a letter or digit and holds
// only letters, digits and . + ~ - :, and an optional revision after the
// last hyphen, of letters, digits and . + ~.
std::string ImageVersionProblem(std::string_view text);
inline bool IsImageVersion(std::string_view text) { return ImageVersionProblem(text).empty(); }

// Less than, equal to or greater than 0 as a is older than, the same as or
// newer than b. Both must be versions (IsImageVersion).
int CompareImageVersions(std::string_view a, std::string_view b);

}  // namespace zelquist::journal
