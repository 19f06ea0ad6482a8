// SPDX-License-Identifier: MIT
#include "cli/rollout/rollback_guard.h"

#include "journal/display_text.h"
#include "journal/image_version.h"

namespace zelquist::cli {

namespace {

using journal::JournalEntry;

// The image was written whole: upgraded, or written and then not seen back.
bool WroteImage(const JournalEntry& e) {
  return e.sha256 && (e.result == "upgraded" || (e.accepted && e.bytes && e.bytes_acked == *e.bytes));
}

// The transfer started and stopped part-way: the device may hold part of
// an image, which no version or digest describes.
bool BrokeOff(const JournalEntry& e) {
  return journal::ReachedTheNetwork(e) && !WroteImage(e) && (e.accepted || e.bytes_acked > 0);
}

// What the journal shows of the image at an address.
struct Shown {
  const JournalEntry* written = nullptr;     // the newest entry that wrote an image whole
  const JournalEntry* broken_off = nullptr;  // the newest attempt since then that broke off
  bool broken_off_last = false;              // and nothing reached the device after it
};

Shown ShownAt(const std::vector<JournalEntry>& journal, const std::string& address) {
  Shown shown;
  bool newest = true;
  for (auto e = journal.rbegin(); e != journal.rend(); ++e) {
    if (journal::EntryAddress(*e) != address || !journal::ReachedTheNetwork(*e)) continue;
    if (WroteImage(*e)) {
      shown.written = &*e;
      break;
    }
    if (!shown.broken_off && BrokeOff(*e)) {
      shown.broken_off = &*e;
      shown.broken_off_last = newest;
    }
    newest = false;
  }
  return shown;
}

// The newest entry before `before` that wrote an image whole at address
// and whose digest is (or, with same false, is not) sha256.
const JournalEntry* EarlierImage(const std::vector<JournalEntry>& journal, const JournalEntry* before,
                                 const std::string& address, const std::string& sha256, bool same) {
  for (const JournalEntry* e = before; e != journal.data();) {
    --e;
    if (journal::EntryAddress(*e) == address && WroteImage(*e) && (*e->sha256 == sha256) == same) return e;
  }
  return nullptr;
}

// "fw-2.5.img version 2.5 (sha256 6d4f0a1b2c3d)": the file's name, as the
// image is known by, its version when it had one, and its digest.
std::string Described(const JournalEntry& e) {
  const std::string name = e.image.substr(e.image.find_last_of('/') + 1);
  std::string text = journal::EscapeForTerminal(name.empty() ? e.image : name);
  if (e.image_version) text += " version " + *e.image_version;
  return text + " (sha256 " + (e.sha256 ? journal::EscapeForTerminal(e.sha256->substr(0, 12)) : "unknown") + ")";
}

std::string When(const JournalEntry& e) {
  return e.start.empty() ? std::string() : " on " + journal::EscapeForTerminal(e.start);
}

}  // namespace

std::optional<std::string> RollbackRefusal(const std::vector<JournalEntry>& journal, const std::string& address,
                                           const AskedImage& image) {
  const Shown shown = ShownAt(journal, address);
  if (!shown.written || *shown.written->sha256 == image.sha256) return std::nullopt;
  std::string why = "the journal shows " + Described(*shown.written) + " written whole" + When(*shown.written);
  if (image.version && shown.written->image_version) {
    if (journal::CompareImageVersions(*image.version, *shown.written->image_version) >= 0) return std::nullopt;
    why += "; this image's version " + *image.version + " is older";
  } else {
    // Without versions the journal knows only the order the images came in.
    const JournalEntry* before = EarlierImage(journal, shown.written, address, image.sha256, /*same=*/true);
    if (!before) return std::nullopt;
    why += ", after this image was written there" + When(*before);
  }
  if (shown.broken_off)
    why += std::string(shown.broken_off_last ? "; the last attempt, " : "; a later attempt, ") + "with " +
           Described(*shown.broken_off) + When(*shown.broken_off) +
           ", broke off part-way: the device may hold part of that image";
  return why;
}

bool RollbackPossible(const std::vector<JournalEntry>& journal, const std::string& address) {
  const JournalEntry* written = ShownAt(journal, address).written;
  return written && (written->image_version ||
                     EarlierImage(journal, written, address, *written->sha256, /*same=*/false) != nullptr);
}

}  // namespace zelquist::cli
