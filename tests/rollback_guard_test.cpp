// SPDX-License-Identifier: MIT
// The rollback check on journals of whole upgrades, refused, silent and
// broken-off attempts, with versions and without.
#include "cli/rollout/rollback_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelquist::cli {
namespace {

using journal::JournalEntry;

constexpr char kAddress[] = "192.0.2.7";

// How an attempt ended, as its journal line tells it.
enum class Ended {
  Upgraded,     // written whole
  NotBack,      // written whole, the device not seen back (--wait-back)
  Refused,      // the write request refused: a wrong password, exit 4
  NoAnswer,     // the device never answered, exit 8
  BrokeOff,     // the transfer started and stopped part-way, exit 5
  Interrupted,  // stopped by a signal while the image was written
  LocalFile,    // the image could not be loaded: nothing sent
  Elsewhere,    // upgraded, at another address
};

struct Attempt {
  char image;  // A, B, C...: its file /fw/A.img and its digest aaaa...
  Ended ended = Ended::Upgraded;
  const char* version = nullptr;
};

std::string Digest(char image) { return std::string(64, static_cast<char>(image - 'A' + 'a')); }

// The nth attempt started on day n+1.
std::string Start(std::size_t n) { return "2026-01-" + std::string(n < 9 ? "0" : "") + std::to_string(n + 1) + "T10:00:00Z"; }

std::vector<JournalEntry> JournalOf(const std::vector<Attempt>& attempts) {
  std::vector<JournalEntry> journal;
  for (const Attempt& a : attempts) {
    JournalEntry e;
    e.start = Start(journal.size());
    e.program = "zelquist-cli";
    e.device = "rack7-sw1";
    e.address = a.ended == Ended::Elsewhere ? "192.0.2.8" : kAddress;
    e.image = std::string("/fw/") + a.image + ".img";
    e.bytes = 4096;
    e.sha256 = Digest(a.image);
    if (a.version) e.image_version = a.version;
    e.request_sent = true;
    e.result = "failed";
    switch (a.ended) {
      case Ended::Upgraded:
      case Ended::Elsewhere: e.result = "upgraded", e.accepted = true, e.bytes_acked = 4096; break;
      case Ended::NotBack: e.reason = "not_back", e.exit = 9, e.accepted = true, e.bytes_acked = 4096; break;
      case Ended::Refused: e.reason = "refused", e.exit = 4; break;
      case Ended::NoAnswer: e.reason = "no_answer", e.exit = 8; break;
      case Ended::BrokeOff: e.reason = "transfer_failed", e.exit = 5, e.accepted = true, e.bytes_acked = 1536; break;
      case Ended::Interrupted:
        e.result = "cancelled", e.reason = "interrupted", e.exit = 130, e.accepted = true, e.bytes_acked = 512;
        break;
      case Ended::LocalFile: e.reason = "local_file", e.exit = 3, e.request_sent = false; break;
    }
    journal.push_back(e);
  }
  return journal;
}

TEST(RollbackGuard, GoesByWhatTheJournalShowsWrittenWhole) {
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    char asked;
    const char* version;           // --image-version, or none
    std::vector<std::string> why;  // what the refusal says; empty: sent
  };
  const std::string written_b = "the journal shows B.img (sha256 bbbbbbbbbbbb) written whole on 2026-01-02T10:00:00Z";
  const std::string after_a = "after this image was written there on 2026-01-01T10:00:00Z";
  const Case cases[] = {
      // Without versions: the order the images were written in.
      {"back to A", {{'A'}, {'B'}}, 'A', nullptr, {written_b, after_a}},
      {"B again", {{'A'}, {'B'}}, 'B', nullptr, {}},
      {"a new image", {{'A'}, {'B'}}, 'C', nullptr, {}},
      {"only A written before", {{'A'}}, 'B', nullptr, {}},
      {"refused since", {{'A'}, {'B'}, {'C', Ended::Refused}}, 'A', nullptr, {written_b, after_a}},
      {"unanswered since", {{'A'}, {'B'}, {'C', Ended::NoAnswer}}, 'A', nullptr, {written_b, after_a}},
      {"C refused since: C is no rollback", {{'A'}, {'B'}, {'C', Ended::Refused}}, 'C', nullptr, {}},
      {"not loaded since", {{'A'}, {'B'}, {'A', Ended::LocalFile}}, 'A', nullptr, {written_b}},
      {"broke off since",
       {{'A'}, {'B'}, {'C', Ended::BrokeOff}},
       'A',
       nullptr,
       {written_b, after_a,
        "; the last attempt, with C.img (sha256 cccccccccccc) on 2026-01-03T10:00:00Z, broke off part-way: the "
        "device may hold part of that image"}},
      {"broke off, then refused",
       {{'A'}, {'B'}, {'C', Ended::Interrupted}, {'C', Ended::Refused}},
       'A',
       nullptr,
       {written_b, "; a later attempt, with C.img (sha256 cccccccccccc) on 2026-01-03T10:00:00Z, broke off part-way"}},
      {"written, not seen back", {{'A'}, {'B', Ended::NotBack}}, 'A', nullptr, {written_b}},
      {"a deliberate rollback, then forward again", {{'A'}, {'B'}, {'A'}}, 'B', nullptr,
       {"the journal shows A.img (sha256 aaaaaaaaaaaa) written whole on 2026-01-03T10:00:00Z",
        "after this image was written there on 2026-01-02T10:00:00Z"}},
      {"B went to another device", {{'A'}, {'B', Ended::Elsewhere}}, 'A', nullptr, {}},
      // With versions on both sides: only an older version is a rollback.
      {"2.5, rolled back to 2.4, 2.5 again", {{'A', Ended::Upgraded, "2.5"}, {'B', Ended::Upgraded, "2.4"}}, 'A', "2.5", {}},
      {"2.4 after 2.5", {{'A', Ended::Upgraded, "2.5"}}, 'B', "2.4",
       {"the journal shows A.img version 2.5 (sha256 aaaaaaaaaaaa) written whole on 2026-01-01T10:00:00Z; this "
        "image's version 2.4 is older"}},
      {"a rebuild of the same version", {{'A', Ended::Upgraded, "2.5"}}, 'B', "2.5", {}},
      {"2.10 is newer than 2.9", {{'A', Ended::Upgraded, "2.10"}}, 'B', "2.9", {"version 2.9 is older"}},
      {"1.0~rc1 comes before 1.0", {{'A', Ended::Upgraded, "1.0"}}, 'B', "1.0~rc1", {"version 1.0~rc1 is older"}},
      {"newer than the last, older than one before",
       {{'A', Ended::Upgraded, "2.6"}, {'B', Ended::Upgraded, "2.4"}}, 'C', "2.5", {}},
      {"older after a refused newer one",
       {{'A', Ended::Upgraded, "2.5"}, {'C', Ended::Refused, "2.7"}}, 'B', "2.4", {"A.img version 2.5"}},
      {"the same digest is never a rollback", {{'A', Ended::Upgraded, "2.5"}}, 'A', "2.4", {}},
      // A version on one side only: the journal's order again.
      {"no version last", {{'A', Ended::Upgraded, "2.5"}, {'B'}}, 'A', "2.5", {written_b, after_a}},
      {"no version asked", {{'A', Ended::Upgraded, "2.5"}, {'B', Ended::Upgraded, "2.6"}}, 'A', nullptr,
       {"B.img version 2.6", after_a}},
      {"a version asked of an image written without", {{'A'}, {'B', Ended::Upgraded, "2.5"}}, 'A', "2.6", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<JournalEntry> journal = JournalOf(c.attempts);
    AskedImage asked{Digest(c.asked), c.version ? std::optional<std::string>(c.version) : std::nullopt};
    const std::optional<std::string> why = RollbackRefusal(journal, kAddress, asked);
    EXPECT_EQ(why.has_value(), !c.why.empty()) << why.value_or("");
    for (const std::string& part : c.why) EXPECT_NE(why.value_or("").find(part), std::string::npos) << *why;
    EXPECT_EQ(why.value_or("").find("past"), std::string::npos) << "the journal knows what was written, not what is past";
    // A run decides by digest only where a refusal is possible: it must be
    // wherever one comes.
    if (why) {
      EXPECT_TRUE(RollbackPossible(journal, kAddress));
    }
  }
}

TEST(RollbackGuard, PossibleOnlyWhereSomethingCanBeRefused) {
  EXPECT_FALSE(RollbackPossible({}, kAddress));
  EXPECT_FALSE(RollbackPossible(JournalOf({{'A'}}), kAddress)) << "one image, no versions";
  EXPECT_FALSE(RollbackPossible(JournalOf({{'A'}, {'A'}, {'B', Ended::Refused}}), kAddress));
  EXPECT_FALSE(RollbackPossible(JournalOf({{'A'}, {'B', Ended::Elsewhere}}), kAddress));
  EXPECT_TRUE(RollbackPossible(JournalOf({{'A'}, {'B'}, {'C', Ended::BrokeOff}}), kAddress));
  EXPECT_TRUE(RollbackPossible(JournalOf({{'A', Ended::Upgraded, "2.5"}}), kAddress)) << "an older version may come";
}

}  // namespace
}  // namespace zelquist::cli
