// SPDX-License-Identifier: MIT
// The rollback check: whether sending an image would take a device back
// from the image the journal shows written to it. It goes by what the
// journal can know: the newest image written whole at the device's address
// (an attempt the device refused, never answered or broke off part-way
// wrote no image it knows of), and the versions runs were given for their
// images (--image-version).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace zelquist::cli {

// The image a run would send, as the check sees it.
struct AskedImage {
  std::string sha256;
  std::optional<std::string> version;  // --image-version; none when not given
};

// Why sending the image to the device at address would take it back, in
// the words of a status: which image the journal shows written whole there
// and when, and an attempt since then that broke off part-way (the device
// may hold part of an image). Nothing when it would not. The image is
// compared with the newest one written whole there (the same digest is
// never a rollback): by version when both have one (only an older version
// is a rollback, the same version is none), otherwise by journal order (a
// rollback when this image was written whole there before that one).
std::optional<std::string> RollbackRefusal(const std::vector<journal::JournalEntry>& journal,
                                           const std::string& address, const AskedImage& image);

// Whether some image could be refused at address, before its digest is
// known: an image was written whole there, and it has a version or another
// image was written whole there before it.
bool RollbackPossible(const std::vector<journal::JournalEntry>& journal, const std::string& address);

}  // namespace zelquist::cli
