// SPDX-License-Identifier: MIT
// The image fingerprint, the escaping of outside text and the upgrade
// journal, without a network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "journal/display_text.h"
#include "journal/image_digest.h"
#include "journal/image_version.h"
#include "journal/journal.h"
#include "journal/journal_time.h"
#include "journal/operator_name.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {
namespace {

using journal::JournalEntry;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ImageDigest, KnownSha256Values) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    EXPECT_EQ(journal::Sha256Hex(Bytes(c.input)), c.digest);
  }
  EXPECT_TRUE(journal::IsSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(journal::IsSha256Hex("ba7816bf"));
  EXPECT_FALSE(journal::IsSha256Hex(std::string(63, 'a') + "g"));
}

TEST(DisplayText, NothingThatSteersATerminalPassesRaw) {
  struct Case {
    std::string text;
    std::string terminal;
    std::string json;
  };
  const Case cases[] = {
      {"Wrong password", "Wrong password", "Wrong password"},
      {"\x1b[2J\x1b[HUpgrade successfully.", "\\x1b[2J\\x1b[HUpgrade successfully.", "\x1b[2J\x1b[HUpgrade successfully."},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f", "a\rb\tc\x7f"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m", "\xc2\x9b" "31m"},           // C1 CSI
      {"\x9b" "31m", "\\x9b31m", "\\x9b31m"},                          // a lone byte: no UTF-8
      {"\xc0\xaf \xed\xa0\x80 \xff", "\\xc0\\xaf \\xed\\xa0\\x80 \\xff", "\\xc0\\xaf \\xed\\xa0\\x80 \\xff"},
      {"fl\xc3\xa4sh \xe2\x80\xae" "gnp", "fl\xc3\xa4sh \\u202egnp", "fl\xc3\xa4sh \xe2\x80\xae" "gnp"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(journal::EscapeForTerminal(c.text));
    EXPECT_EQ(journal::EscapeForTerminal(c.text), c.terminal);
    EXPECT_EQ(journal::ValidUtf8(c.text), c.json);
  }
}

// Characters that draw nothing themselves but reorder, join, hide or break
// the text around them: each comes out as its code point, between two
// letters that stay as they are; the characters beside them pass.
TEST(DisplayText, InvisibleAndReorderingCharactersAreShownAsCodePoints) {
  struct Case {
    char32_t code;
    const char* shown;
  };
  const Case cases[] = {
      {0x00AD, "\\u00ad"},          // soft hyphen
      {0x061C, "\\u061c"},          // Arabic letter mark
      {0x180E, "\\u180e"},          // Mongolian vowel separator
      {0x200B, "\\u200b"},          // zero-width space
      {0x200D, "\\u200d"},          // zero-width joiner
      {0x200E, "\\u200e"},          // left-to-right mark
      {0x200F, "\\u200f"},          // right-to-left mark
      {0x2028, "\\u2028"},          // line separator
      {0x2029, "\\u2029"},          // paragraph separator
      {0x202A, "\\u202a"},          // left-to-right embedding
      {0x202E, "\\u202e"},          // right-to-left override
      {0x2060, "\\u2060"},          // word joiner
      {0x2066, "\\u2066"},          // left-to-right isolate
      {0x2069, "\\u2069"},          // pop directional isolate
      {0x206F, "\\u206f"},          // nominal digit shapes
      {0xFEFF, "\\ufeff"},          // byte order mark
      {0xFFF9, "\\ufff9"},          // interlinear annotation anchor
      {0xE0001, "\\U000e0001"},     // language tag
      {0xE0041, "\\U000e0041"},     // tag letter A
      {0x1D173, "\\U0001d173"},     // musical symbol begin beam
      {0x00A0, "\xc2\xa0"},        // no-break space: visible as a blank
      {0x2027, "\xe2\x80\xa7"},    // hyphenation point, just before U+2028
      {0x202F, "\xe2\x80\xaf"},    // narrow no-break space, just after U+202E
      {0x05D0, "\xd7\x90"},        // Hebrew alef: right-to-left text itself is kept
      {0x1F600, "\xf0\x9f\x98\x80"},  // an emoji
  };
  for (const Case& c : cases) {
    std::string utf8;
    const auto code = static_cast<std::uint32_t>(c.code);
    if (code < 0x800)
      utf8 = {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
    else if (code < 0x10000)
      utf8 = {char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
    else
      utf8 = {char(0xF0 | code >> 18), char(0x80 | (code >> 12 & 0x3F)), char(0x80 | (code >> 6 & 0x3F)),
              char(0x80 | (code & 0x3F))};
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(journal::EscapeForTerminal("a" + utf8 + "b"), std::string("a") + c.shown + "b");
    EXPECT_EQ(journal::ValidUtf8(utf8), utf8);  // the journal keeps the character itself
  }
}

// Debian's ordering of versions, with the examples of its own tools and
// policy: digits as numbers, the tilde before anything (even the end),
// letters before other characters, the epoch first, the revision last.
TEST(ImageVersion, DebianOrdering) {
  struct Case {
    const char* older;
    const char* newer;
  };
  const Case ordered[] = {
      {"1.0~rc1", "1.0"},     {"1.0~rc1", "1.0~rc2"},   {"1.0~~", "1.0~~a"},  {"1.0~~a", "1.0~"},
      {"1.0~", "1.0"},        {"1.0", "1.0a"},          {"1.0a", "1.0+"},     {"1.0a", "1.0.1"},
      {"1.0", "1:0.9"},       {"2.4", "2.5"},           {"2.9", "2.10"},      {"9", "10"},
      {"1:9.9", "2:1.0"},     {"1.0", "1.0-1"},         {"1.0-1", "1.0-2"},   {"1.0-1", "1.0-1.1"},
      {"1.0-1~bpo1", "1.0-1"}, {"1.2-3-4", "1.2-3-5"},  {"1.2-3-9", "1.2-4-1"}, {"2.5", "2.5.0.1"},
      {"V100R001", "V100R002"}, {"1.0-9", "1.0-10"},
  };
  for (const Case& c : ordered) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    ASSERT_TRUE(journal::IsImageVersion(c.older)) << journal::ImageVersionProblem(c.older);
    ASSERT_TRUE(journal::IsImageVersion(c.newer)) << journal::ImageVersionProblem(c.newer);
    EXPECT_LT(journal::CompareImageVersions(c.older, c.newer), 0);
    EXPECT_GT(journal::CompareImageVersions(c.newer, c.older), 0);
  }
  const Case same[] = {{"1.0", "1.0"}, {"1.001", "1.1"}, {"0:1.0", "1.0"}, {"1.0", "1.0-0"}, {"00:2.5", "2.5"}};
  for (const Case& c : same) {
    SCOPED_TRACE(std::string(c.older) + " = " + c.newer);
    EXPECT_EQ(journal::CompareImageVersions(c.older, c.newer), 0);
    EXPECT_EQ(journal::CompareImageVersions(c.newer, c.older), 0);
  }
}

TEST(ImageVersion, WhatIsNoVersionIsSaidSo) {
  struct Case {
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"", "empty"},
      {"2.5 beta", "only letters, digits"},
      {"2.5_1", "only letters, digits"},
      {"~1", "start with a letter or a digit"},
      {"1:", "nothing comes between"},
      {"-1", "nothing comes between"},
      {":1.0", "epoch"},
      {"x:1.0", "epoch"},
      {"99999999999:1.0", "too big"},
      {"1.0-", "revision"},
      {"1.0-a_b", "revision"},
      {"1.0\n", "only letters, digits"},
      {std::string(129, '1'), "longer than 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(journal::ImageVersionProblem(c.text).find(c.says), std::string::npos)
        << journal::ImageVersionProblem(c.text);
  }
  EXPECT_TRUE(journal::IsImageVersion("000000000001:1.0")) << "leading zeros make no epoch bigger";
  EXPECT_TRUE(journal::IsImageVersion("1:2.5~rc1+b2-3.1~bpo1"));
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeScratchDir("journal");
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
  }
  void TearDown() override { RemoveTree(folder_); }

  static JournalEntry Entry(const std::string& status) {
    JournalEntry e;
    e.start = "2024-05-01T10:00:00Z";
    e.program = "zelquist-cli";
    e.device = "10.0.0.1";
    e.image = "/fw/router.img";
    e.bytes = 1234;
    e.sha256 = std::string(64, 'a');
    e.result = "failed";
    e.exit = 4;
    e.status = status;
    e.seconds = 5.25;
    e.retries = 3;
    return e;
  }

  std::string folder_;
};

TEST_F(JournalTest, EntriesComeBackAsWrittenInPrivateFiles) {
  std::string error;
  JournalEntry refused = Entry("\x1b[31mFlash locked\x1b[0m  retry 3/3");
  JournalEntry loaded = Entry("Upgrade successfully.");
  loaded.bytes.reset();
  loaded.sha256.reset();
  ASSERT_TRUE(journal::AppendJournal(refused, error)) << error;
  ASSERT_TRUE(journal::AppendJournal(loaded, error)) << error;

  const std::vector<JournalEntry> back = journal::ReadJournal().entries;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].status, refused.status);
  EXPECT_EQ(back[0].sha256, refused.sha256);
  EXPECT_EQ(back[0].bytes, 1234);
  EXPECT_EQ(back[0].seconds, 5.25);
  EXPECT_FALSE(back[1].bytes);
  EXPECT_FALSE(back[1].sha256);

  const std::string path = folder_ + "/state/zelquist/journal.jsonl";
  EXPECT_EQ(journal::JournalPath(), path);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "control characters are JSON-escaped";
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/state/zelquist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines written before schema 1 still read; the fields it added come back
// as written.
TEST_F(JournalTest, SchemaOneFieldsAndOlderLines) {
  JournalEntry e = Entry("Flash locked  retry 3/3");
  e.device = "lab-switch-7";
  e.address = "192.0.2.7";
  e.reason = "refused";
  e.device_error = journal::DeviceError{2, "Flash \x1b locked"};
  e.back_after = 12.5;
  const nlohmann::ordered_json j = journal::ToJson(e);
  EXPECT_EQ(j.begin().key(), "schema");
  EXPECT_EQ(j["schema"], 2);
  const std::optional<JournalEntry> back = journal::FromJson(nlohmann::json::parse(journal::JsonLine(e)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, "192.0.2.7");
  EXPECT_EQ(back->reason, "refused");
  ASSERT_TRUE(back->device_error);
  EXPECT_EQ(back->device_error->code, 2);
  EXPECT_EQ(back->device_error->message, "Flash \x1b locked");
  EXPECT_EQ(back->back_after, 12.5);

  const std::optional<JournalEntry> old = journal::FromJson(nlohmann::json::parse(
      R"({"start":"2026-01-01T00:00:00Z","program":"zelquist","device":"10.0.0.1","image":"/fw.img","bytes":1,)"
      R"("sha256":null,"result":"upgraded","exit":0,"status":"Upgrade successfully.","seconds":1.0,"retries":0})"));
  ASSERT_TRUE(old) << "a line from before schema 1";
  EXPECT_EQ(old->address, "");
  EXPECT_FALSE(old->reason);
  EXPECT_FALSE(journal::ToJson(*old).contains("address")) << "nothing is made up for it";
  EXPECT_FALSE(old->image_version);
  EXPECT_FALSE(journal::ToJson(*old).contains("image_version"));
}

// The version a run was given for its image comes back as written, right
// after the digest; a line with something else in its place is no entry.
TEST_F(JournalTest, AnImageVersionIsKeptAndChecked) {
  JournalEntry e = Entry("Upgrade successfully.");
  e.image_version = "1:2.5~rc1-2";
  const nlohmann::ordered_json j = journal::ToJson(e);
  EXPECT_EQ(std::next(j.find("sha256")).key(), "image_version");
  const std::optional<JournalEntry> back = journal::FromJson(nlohmann::json::parse(journal::JsonLine(e)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image_version, "1:2.5~rc1-2");
  for (const nlohmann::json& bad : {nlohmann::json(25), nlohmann::json(""), nlohmann::json("2.5 beta")}) {
    nlohmann::json line = j;
    line["image_version"] = bad;
    std::string why;
    EXPECT_FALSE(journal::FromJson(line, &why)) << bad;
    EXPECT_NE(why.find("image_version"), std::string::npos) << why;
  }
}

// Every entry says who made it: one made here is this process's operator's
// (whoever builds it), one read back is its line's, and a line from before
// operators were kept has none, never the reader's.
TEST_F(JournalTest, TheOperatorIsKeptAndOlderLinesHaveNone) {
  JournalEntry made = Entry("Upgrade successfully.");
  EXPECT_EQ(made.operator_name, journal::RunningOperator().name);
  EXPECT_FALSE(made.operator_name.empty());
  JournalEntry by_sudo = Entry("Upgrade successfully.");
  by_sudo.operator_name = "alice";
  by_sudo.account = "root";
  const nlohmann::ordered_json j = journal::ToJson(by_sudo);
  EXPECT_EQ(std::next(j.find("program")).key(), "operator");
  EXPECT_EQ(j["operator"], "alice");
  EXPECT_EQ(j["account"], "root");
  std::string error;
  ASSERT_TRUE(journal::AppendJournal(made, error)) << error;
  ASSERT_TRUE(journal::AppendJournal(by_sudo, error)) << error;
  const std::vector<JournalEntry> back = journal::ReadJournal().entries;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].operator_name, made.operator_name);
  EXPECT_EQ(back[0].account, made.account);
  EXPECT_EQ(back[1].operator_name, "alice");
  EXPECT_EQ(back[1].account, "root");
  EXPECT_EQ(journal::OperatorText(back[1].operator_name, back[1].account), "alice (as root)");

  nlohmann::json old = nlohmann::json::parse(journal::JsonLine(by_sudo));
  old.erase("operator");
  old.erase("account");
  const std::optional<JournalEntry> read = journal::FromJson(old);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->operator_name, "");
  EXPECT_EQ(read->account, "");
  EXPECT_FALSE(journal::ToJson(*read).contains("operator")) << "nothing is made up for it";
  EXPECT_EQ(journal::OperatorText(read->operator_name, read->account), "");
  for (const char* field : {"operator", "account"}) {
    nlohmann::json bad = nlohmann::json::parse(journal::JsonLine(by_sudo));
    bad[field] = 1000;
    std::string why;
    EXPECT_FALSE(journal::FromJson(bad, &why)) << field;
    EXPECT_NE(why.find(field), std::string::npos) << why;
  }
}

// Who is behind a run: the user, or the user who raised it to root with
// sudo or doas. Only root's word is taken: anyone else can set the
// variables.
TEST(Operator, TheUserOrWhoeverRaisedItToRoot) {
  constexpr uid_t kNoName = 3999999999u;  // a user id without a name
  struct Case {
    uid_t uid;
    std::vector<std::pair<std::string, std::string>> env;
    const char* name;
    const char* account;
  };
  const Case cases[] = {
      {0, {}, "root", ""},
      {0, {{"SUDO_USER", "alice"}}, "alice", "root"},
      {0, {{"DOAS_USER", "bob"}}, "bob", "root"},
      {0, {{"SUDO_USER", ""}}, "root", ""},
      {0, {{"SUDO_USER", "root"}}, "root", ""},
      {kNoName, {}, "#3999999999", ""},
      {kNoName, {{"SUDO_USER", "alice"}, {"DOAS_USER", "bob"}}, "#3999999999", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    const journal::Operator who = journal::OperatorOf(c.uid, [&](const char* name) -> const char* {
      for (const auto& [variable, value] : c.env)
        if (variable == name) return value.c_str();
      return nullptr;
    });
    EXPECT_EQ(who.name, c.name);
    EXPECT_EQ(who.account, c.account);
  }
}

// --since: UTC dates as ever; today and yesterday from local midnight, a
// day of 23 hours where the clock goes forward included; N days ago as N
// times 24 hours before now. "now" is given, the time zone set.
TEST(SinceTime, DatesAndDaysBackFromAGivenNow) {
  const auto at = [](const char* utc) {
    std::tm t{};
    EXPECT_NE(::strptime(utc, "%Y-%m-%dT%H:%M:%SZ", &t), nullptr) << utc;
    return std::chrono::system_clock::from_time_t(::timegm(&t));
  };
  struct Case {
    const char* tz;
    const char* now;
    const char* given;
    const char* since;  // nullptr: refused
  };
  constexpr char kEast2[] = "XST-2";
  constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";
  const Case cases[] = {
      {kEast2, "2024-05-01T23:30:00Z", "today", "2024-05-01T22:00:00Z"},  // already 2 May there
      {kEast2, "2024-05-01T23:30:00Z", "Yesterday", "2024-04-30T22:00:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "3 days ago", "2024-04-28T23:30:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "1 day ago", "2024-04-30T23:30:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "0  days  ago", "2024-05-01T23:30:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "36500 days ago", "1924-05-26T23:30:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "2024-04-01", "2024-04-01T00:00:00Z"},  // a date is UTC
      {kEast2, "2024-05-01T23:30:00Z", "2024-04-01 08:15", "2024-04-01T08:15:00Z"},
      {kEast2, "2024-05-01T23:30:00Z", "2024-04-01T08:15:30Z", "2024-04-01T08:15:30Z"},
      {kCentralEurope, "2024-04-01T12:00:00Z", "today", "2024-03-31T22:00:00Z"},
      {kCentralEurope, "2024-04-01T12:00:00Z", "yesterday", "2024-03-30T23:00:00Z"},
      {kCentralEurope, "2024-04-01T12:00:00Z", "1 day ago", "2024-03-31T12:00:00Z"},
      {"UTC0", "2024-05-01T23:30:00Z", "today", "2024-05-01T00:00:00Z"},
      {"UTC0", "2024-05-01T23:30:00Z", "tomorrow", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "3 days", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "days ago", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "-1 days ago", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "1.5 days ago", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "3 weeks ago", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "3 days ago now", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "36501 days ago", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "2024-13-01", nullptr},
      {"UTC0", "2024-05-01T23:30:00Z", "", nullptr},
  };
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + c.now + ": " + c.given);
    ::setenv("TZ", c.tz, 1);
    const std::optional<std::string> since = journal::SinceTime(c.given, at(c.now));
    EXPECT_EQ(since, c.since ? std::optional<std::string>(c.since) : std::nullopt);
  }
  if (kept)
    ::setenv("TZ", kept->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// --journal: a path of its own, folders made as needed.
TEST_F(JournalTest, AChosenPathIsUsedForWritingAndReading) {
  const std::string path = folder_ + "/site/a/journal.jsonl";
  journal::SetJournalPath(path);
  std::string error;
  EXPECT_TRUE(journal::AppendJournal(Entry("here"), error)) << error;
  EXPECT_EQ(journal::ReadJournal().entries.size(), 1u);
  journal::SetJournalPath({});
  EXPECT_TRUE(journal::ReadJournal().entries.empty()) << "the default journal is another one";
  EXPECT_NE(ReadFile(path).find("here"), std::string::npos);
}

TEST_F(JournalTest, StateFolderFollowsTheBaseDirectoryRules) {
  ::setenv("HOME", (folder_ + "/home").c_str(), 1);
  for (const char* state : {"", "relative/state"}) {
    SCOPED_TRACE(state);
    ::setenv("XDG_STATE_HOME", state, 1);
    EXPECT_EQ(journal::JournalPath(), folder_ + "/home/.local/state/zelquist/journal.jsonl");
  }
}

TEST_F(JournalTest, LinesThatAreNoEntryAreSkipped) {
  std::string error;
  ASSERT_TRUE(journal::AppendJournal(Entry("first"), error)) << error;
  {
    std::ofstream out(journal::JournalPath(), std::ios::app);
    out << "not json\n{\"start\": 5}\n[1,2]\n{\"start\":\"x\"\n\n";
  }
  ASSERT_TRUE(journal::AppendJournal(Entry("second"), error)) << error;
  const journal::JournalRead read = journal::ReadJournal();
  const std::vector<JournalEntry>& back = read.entries;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].status, "first");
  EXPECT_EQ(back[1].status, "second");
  EXPECT_EQ(read.unreadable, 4) << "the blank line is no lost entry";
}

// Whole entries that other writers or a hand edit left a little off are
// read, not dropped.
TEST_F(JournalTest, WhatCanBeReadIsRead) {
  const std::string line = journal::JsonLine(Entry("Flash locked"));
  const auto with = [&line](const std::string& from, const std::string& to) {
    std::string changed = line;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  ::mkdir((folder_ + "/state").c_str(), 0700);
  ::mkdir((folder_ + "/state/zelquist").c_str(), 0700);
  WriteFile(journal::JournalPath(), with("\"exit\":4", "\"exit\":4.0") +
                                        with("Flash locked", "Flash \xff locked") +
                                        with("\"retries\":3", "\"retries\":3.5"));
  const journal::JournalRead read = journal::ReadJournal();
  const std::vector<JournalEntry>& back = read.entries;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].exit, 4);
  EXPECT_EQ(back[1].status, "Flash \\xff locked");  // as the writer keeps such a byte
  EXPECT_EQ(read.unreadable, 1) << "3.5 retries is no count";
}

// An unreadable line is numbered from the journal's start and keeps what
// ties it to a device, so a decision can tell whether it may be about one.
TEST_F(JournalTest, UnreadableLinesAreNumberedAndTiedToTheirDevice) {
  const std::string whole = journal::JsonLine(Entry("whole"));
  auto with = [&whole](const std::string& from, const std::string& to) {
    std::string changed = whole;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  ::mkdir((folder_ + "/state").c_str(), 0700);
  ::mkdir((folder_ + "/state/zelquist").c_str(), 0700);
  WriteFile(journal::JournalPath(), whole + "\n" + with("\"accepted\":false", "\"accepted\":1") + "garbage\n" + whole +
                                        with("\"schema\":2", "\"schema\":3") + whole.substr(0, 40));
  const journal::JournalRead read = journal::ReadJournal();
  EXPECT_EQ(read.entries.size(), 2u);
  ASSERT_EQ(read.unreadable_lines.size(), 4u);
  const std::size_t lines[] = {3, 4, 6, 7};  // line 2 is blank
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read.unreadable_lines[i].line, lines[i]) << i;
  EXPECT_EQ(read.unreadable_lines[0].device, "10.0.0.1") << "tied by the device it names";
  EXPECT_EQ(read.unreadable_lines[1].device + read.unreadable_lines[1].address, "") << "garbage names no device";
  EXPECT_NE(read.unreadable_lines[2].why.find("schema"), std::string::npos) << read.unreadable_lines[2].why;
  EXPECT_NE(read.unreadable_lines[3].why.find("cut short"), std::string::npos) << read.unreadable_lines[3].why;
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenSaysWhy) {
  WriteFile(folder_ + "/state", "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(journal::AppendJournal(Entry("x"), error));
  EXPECT_NE(error.find(folder_ + "/state"), std::string::npos) << error;
}

TEST_F(JournalTest, ProcessesAppendingAtOnceNeverMixTheirLines) {
  constexpr int kProcesses = 16, kLines = 200;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char start;
      ::close(go[1]);
      if (::read(go[0], &start, 1) != 0) ::_exit(2);  // all start together

      // Long lines: a writer that wrote in pieces would interleave.
      const JournalEntry e = Entry(std::string(8000, static_cast<char>('a' + p)));
      std::string error;
      for (int i = 0; i < kLines; ++i)
        if (!journal::AppendJournal(e, error)) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(journal::JournalPath());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::optional<JournalEntry> e = journal::FromJson(nlohmann::json::parse(line, nullptr, false));
    ASSERT_TRUE(e) << "line " << lines << " is no whole entry";
    EXPECT_EQ(e->status.find_first_not_of(e->status[0]), std::string::npos);
  }
  EXPECT_EQ(lines, kProcesses * kLines);
}

// Runs body in a child process and returns its exit status (-1 when it
// did not exit).
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> JournalLines() {
  std::ifstream in(journal::JournalPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Someone else's files where the journal should be: nothing is written
// through them, nothing is read from them, and the append says why.
TEST_F(JournalTest, LinksFifosAndFoldersOthersCanChangeAreNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& target)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a link at the journal", [](const std::string& folder, const std::string& target) {
         ::mkdir(folder.c_str(), 0700);
         ::symlink(target.c_str(), (folder + "/journal.jsonl").c_str());
       }, "symbolic link"},
      {"a link to /dev/zero", [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::symlink("/dev/zero", (folder + "/journal.jsonl").c_str());
       }, "symbolic link"},
      {"a FIFO at the journal", [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::mkfifo((folder + "/journal.jsonl").c_str(), 0600);
       }, "not a regular file"},
      {"a folder others may write", [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0777);
       }, "others may write"},
      {"a link at the folder to a shared one", [](const std::string& folder, const std::string& target) {
         const std::string shared = target + ".d";
         ::mkdir(shared.c_str(), 0700);
         ::chmod(shared.c_str(), 01777);
         ::symlink(shared.c_str(), folder.c_str());
       }, "others may write"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = folder_ + "/state" + std::to_string(++row);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::mkdir(state.c_str(), 0700);
    const std::string target = folder_ + "/target" + std::to_string(row);
    const std::string planted = "{\"start\":\"x\",\"program\":\"p\",\"device\":\"d\",\"image\":\"i\",\"result\":"
                                "\"upgraded\",\"exit\":0,\"status\":\"s\",\"seconds\":1,\"retries\":0}\n";
    WriteFile(target, planted);
    c.plant(state + "/zelquist", target);
    std::string error;
    EXPECT_FALSE(journal::AppendJournal(Entry("refused"), error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(ReadFile(target), planted);
    const journal::JournalRead read = journal::ReadJournal();
    EXPECT_TRUE(read.entries.empty());
    EXPECT_NE(read.problem.find(c.why), std::string::npos) << read.problem;
  }
}

// A journal a team keeps in one folder (install -d -m 2770 -g GROUP): a
// setgid folder of one of the user's groups that only the group may write.
// A journal made there is 0660 whatever the umask, so the others can add to
// it; a folder others may write, one without the setgid bit, or a journal
// others may read or of another mode, is refused.
TEST_F(JournalTest, ATeamFolderIsUsedOnlyWhenItIsSafe) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    int journal_mode;  // -1: no journal yet
    const char* why;   // nullptr: accepted
  };
  const Case cases[] = {
      {"a setgid group folder", 02770, -1, nullptr},
      {"a setgid group folder with the journal", 02770, 0660, nullptr},
      {"a setgid group folder others may enter", 02775, 0640, nullptr},
      {"others may write the folder", 02777, 0660, "others may write"},
      {"no setgid bit", 0770, 0660, "nor a setgid folder"},
      {"a journal others may read", 02770, 0664, "mode 0660 at most"},
  };
  const mode_t umask_before = ::umask(022);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string team = folder_ + "/team" + std::to_string(++row);
    ASSERT_EQ(::mkdir(team.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(team.c_str(), c.folder_mode), 0);
    const std::string path = team + "/site-a.jsonl";
    if (c.journal_mode >= 0) {
      WriteFile(path, "");
      ::chmod(path.c_str(), static_cast<mode_t>(c.journal_mode));
    }
    journal::SetJournalPath(path);
    std::string error;
    const bool appended = journal::AppendJournal(Entry("Upgrade successfully."), error);
    const journal::JournalRead read = journal::ReadJournal();
    if (!c.why) {
      EXPECT_TRUE(appended) << error;
      EXPECT_EQ(read.entries.size(), 1u) << read.problem;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, ::getegid());
      if (c.journal_mode < 0) {
        EXPECT_EQ(st.st_mode & 07777, 0660u) << "a new journal the group may add to";
      }
    } else {
      EXPECT_FALSE(appended);
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      EXPECT_NE(read.problem.find(c.why), std::string::npos) << read.problem;
    }
  }
  ::umask(umask_before);
  journal::SetJournalPath({});
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(JournalTest, EndlessLinesAreSkippedInBoundedMemory) {
  std::string error;
  ASSERT_TRUE(journal::AppendJournal(Entry("before"), error)) << error;
  {
    // A gigabyte without a newline (a sparse file), then one more entry.
    const int fd = ::open(journal::JournalPath().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    ASSERT_EQ(::ftruncate(fd, st.st_size + (1LL << 30)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(journal::AppendJournal(Entry("after"), error)) << error;
  const int status = InChild([] {
    // The address-space bound proves the memory bound; AddressSanitizer
    // reserves far more address space than that for itself, so under it the
    // read is only checked for its result.
    if (!kAddressSanitizer) {
      const rlim_t limit = 256ULL << 20;  // far less than the line
      const rlimit as{limit, limit};
      if (::setrlimit(RLIMIT_AS, &as) != 0) return 2;
    }
    const journal::JournalRead read = journal::ReadJournal();
    const bool ok = read.entries.size() == 2 && read.entries[0].status == "before" &&
                    read.entries[1].status == "after" && read.unreadable == 1 && read.problem.empty();
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(JournalTest, TheNewestEntriesAreReadFromTheEnd) {
  std::string error;
  for (const char* status : {"one", "two", "three", "four"}) ASSERT_TRUE(journal::AppendJournal(Entry(status), error));
  const journal::JournalRead read = journal::ReadJournal(2);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].status, "three");
  EXPECT_EQ(read.entries[1].status, "four");
  EXPECT_EQ(journal::ReadJournal(9).entries.size(), 4u);
  // A reader that wants only some counts only those.
  const journal::JournalRead some =
      journal::ReadJournal(2, [](const JournalEntry& e) { return e.status != "two" && e.status != "four"; });
  ASSERT_EQ(some.entries.size(), 2u);
  EXPECT_EQ(some.entries[0].status, "one");
  EXPECT_EQ(some.entries[1].status, "three");
}

TEST_F(JournalTest, ALineCutShortIsEndedBeforeTheNext) {
  std::string error;
  ASSERT_TRUE(journal::AppendJournal(Entry("first"), error));
  { std::ofstream(journal::JournalPath(), std::ios::app) << "{\"start\":\"cut"; }
  ASSERT_TRUE(journal::AppendJournal(Entry("second"), error));
  const journal::JournalRead read = journal::ReadJournal();
  ASSERT_EQ(read.entries.size(), 2u) << ReadFile(journal::JournalPath());
  EXPECT_EQ(read.entries[1].status, "second");
  EXPECT_EQ(read.unreadable, 1);
}

// A journal on a tiny file system of its own (a tmpfs mounted in a user
// and mount namespace of the child's own): appends that find the disk full
// fail and leave no partial line; once there is room again, every line is
// an entry.
TEST_F(JournalTest, AFullDiskLeavesOnlyWholeLines) {
  const std::string state = folder_ + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const int status = InChild([&] {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 77;
    std::string error;
    if (!journal::AppendJournal(Entry("before"), error)) return 2;
    // Fill the disk but for a few hundred bytes.
    const std::string filler = state + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fd);
    int failed = 0;
    for (int i = 0; i < 4; ++i)
      if (!journal::AppendJournal(Entry(std::string(3000, 'x')), error)) ++failed;
    if (failed == 0) return 3;
    ::unlink(filler.c_str());
    if (!journal::AppendJournal(Entry("after"), error)) return 4;
    const std::vector<std::string> lines = JournalLines();
    for (const std::string& line : lines)
      if (!journal::FromJson(nlohmann::json::parse(line, nullptr, false))) return 5;
    if (lines.size() != static_cast<std::size_t>(2 + 4 - failed)) return 6;
    return journal::ReadJournal().entries.back().status == "after" ? 0 : 7;
  });
  if (status == 77) GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zelquist::testing
