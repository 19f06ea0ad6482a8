// SPDX-License-Identifier: MIT
// The image fingerprint, the escaping of outside text and the upgrade
// journal, without a network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "journal/display_text.h"
#include "journal/image_digest.h"
#include "journal/journal.h"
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

  const std::vector<JournalEntry> back = journal::ReadJournal();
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
  EXPECT_EQ(j["schema"], 1);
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
}

// --journal: a path of its own, folders made as needed.
TEST_F(JournalTest, AChosenPathIsUsedForWritingAndReading) {
  const std::string path = folder_ + "/site/a/journal.jsonl";
  journal::SetJournalPath(path);
  std::string error;
  EXPECT_TRUE(journal::AppendJournal(Entry("here"), error)) << error;
  EXPECT_EQ(journal::ReadJournal().size(), 1u);
  journal::SetJournalPath({});
  EXPECT_TRUE(journal::ReadJournal().empty()) << "the default journal is another one";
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
  const std::vector<JournalEntry> back = journal::ReadJournal();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].status, "first");
  EXPECT_EQ(back[1].status, "second");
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

}  // namespace
}  // namespace zelquist::testing
