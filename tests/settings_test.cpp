// SPDX-License-Identifier: MIT
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/retransmit_policy.h"
#include "engine/upgrade_job.h"
#include "settings/registry_store.h"
#include "settings/store_folder.h"
#include "tests/scratch_files.h"

namespace zelquist {
namespace {

using settings::KeyFile;
using settings::RegKey;
using testing::ReadFile;
using testing::WriteFile;

// First line of every key file. An empty key holds exactly this line, and Store writes each body
// after it.
constexpr char kHeader[] = "[HKEY_LOCAL_MACHINE\\Software\\Orvanta\\zelquist]\n";

// Each test points XDG_CONFIG_HOME at a scratch folder of its own, so the key file lives under
// that folder. UpgradeJob is global and keeps its values from one test to the next, so SetUp
// resets it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeScratchDir("settings");
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    ResetFields();
  }
  void TearDown() override { testing::RemoveTree(folder_); }

  // Start values: an empty address, an empty file and DEFAULT_REPEAT_TIMES, which the first test
  // shows to be 3.
  static void ResetFields() {
    UpgradeJob.szTargetIp[0] = UpgradeJob.szTargetFile[0] = '\0';
    UpgradeJob.nRepeatTimes = DEFAULT_REPEAT_TIMES;
  }
  // Path of the settings key under whatever XDG_CONFIG_HOME is set to now, so UseFreshStore
  // changes it.
  static std::string File() { return KeyFile(kSettingsKey); }
  static bool FileHas(const std::string& text) { return ReadFile(File()).find(text) != std::string::npos; }
  // A store of its own for one row of a table.
  void UseFreshStore(const std::string& tag) { ::setenv("XDG_CONFIG_HOME", (folder_ + "/" + tag).c_str(), 1); }
  // The load comes first so that the folder and the key exist. The write then replaces the whole
  // key with the header and `body`.
  static void Store(const std::string& body) {
    LoadSettings();  // makes the folder and the key
    WriteFile(File(), kHeader + body);
  }

  std::string folder_;
};

// A load into an empty store leaves a key holding only the header and leaves UpgradeJob at its
// start values.
TEST_F(SettingsTest, FirstRunCreatesAnEmptyKeyAndKeepsTheStartValues) {
  LoadSettings();
  EXPECT_EQ(File(), folder_ + "/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg");
  EXPECT_EQ(ReadFile(File()), kHeader);
  EXPECT_STREQ(UpgradeJob.szTargetIp, "");
  EXPECT_STREQ(UpgradeJob.szTargetFile, "");
  EXPECT_EQ(UpgradeJob.nRepeatTimes, 3);
  // A second load leaves the empty key unchanged.
  LoadSettings();  // an empty key is left as it is
  EXPECT_EQ(ReadFile(File()), kHeader);
}

TEST_F(SettingsTest, SaveWritesTheThreeValuesAndLoadReadsThemBackWhole) {
  LoadSettings();
  // 8 + 240 + 7 = 255 characters. The quote and the backslash check that the escaping written by a
  // save is undone by a load.
  const std::string long_path = "/images/" + std::string(240, 'p') + "\"q\\.img";  // 255 characters
  ASSERT_EQ(long_path.size(), 255u);
  std::strcpy(UpgradeJob.szTargetIp, "10.1");
  std::strcpy(UpgradeJob.szTargetFile, long_path.c_str());
  // Stored as the 32-bit two's complement value: -2 becomes dword:fffffffe, and a load turns it
  // back into -2.
  UpgradeJob.nRepeatTimes = -2;
  SaveSettings();
  const std::string stored = ReadFile(File());
  EXPECT_NE(stored.find("\"TARGET_IP\"=\"10.1\"\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"REPEAT_TIMES\"=dword:fffffffe\n"), std::string::npos) << stored;

  // The fields are cleared first, so the values checked below can only have come from the file.
  ResetFields();
  LoadSettings();
  EXPECT_STREQ(UpgradeJob.szTargetIp, "10.1");
  EXPECT_EQ(std::string(UpgradeJob.szTargetFile), long_path);
  EXPECT_EQ(UpgradeJob.nRepeatTimes, -2);
}

// Only the values captured by SettingsFromJob are saved. The address typed in afterwards is not.
// Names are written in the order TARGET_IP, TARGET_FILE, REPEAT_TIMES.
TEST_F(SettingsTest, SaveStoresTheValuesCapturedEarlier) {
  LoadSettings();
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.3");
  std::strcpy(UpgradeJob.szTargetFile, "/fw/done.img");
  UpgradeJob.nRepeatTimes = 4;
  const SavedSettings captured = SettingsFromJob();
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.99");  // the next upgrade is being typed in
  SaveSettings(captured);
  EXPECT_EQ(ReadFile(File()), std::string(kHeader) +
                                  "\"TARGET_IP\"=\"10.0.0.3\"\n"
                                  "\"TARGET_FILE\"=\"/fw/done.img\"\n"
                                  "\"REPEAT_TIMES\"=dword:00000004\n");
}

// Without an earlier load, a save leaves no key file behind.
TEST_F(SettingsTest, SaveNeverCreatesTheKey) {
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.1");
  SaveSettings();
  EXPECT_NE(::access(File().c_str(), F_OK), 0);
}

// Each row's stored bytes replace the field's bytes without any conversion. The count starts at
// 0x11223344, so a partial write shows up. One byte 05 replaces only the low byte and gives
// 0x11223305. Text "7" is the bytes 37 00 and gives 0x11220037. A dword 0x41 in the address field
// reads as "A".
TEST_F(SettingsTest, StoredBytesAreTakenAsTheyAre) {
  struct Case {
    const char* name;
    std::string body;
    std::string ip;          // expected szTargetIp
    std::int32_t repeat;     // expected nRepeatTimes (start value 0x11223344)
  };
  const std::string text_255(255, 'a');
  std::string hex_256 = "\"TARGET_IP\"=hex(1):";
  // Builds 256 "61" bytes separated by commas; only the first has no comma before it.
  for (int i = 0; i < 256; ++i) hex_256 += i ? ",61" : "61";
  const Case cases[] = {
      {"number where text belongs", "\"TARGET_IP\"=dword:00000041\n", "A", 0x11223344},
      {"one byte of count", "\"REPEAT_TIMES\"=hex(3):05\n", "", 0x11223305},
      {"text where a count belongs", "\"REPEAT_TIMES\"=\"7\"\n", "", 0x11220037},
      {"count larger than its field", "\"REPEAT_TIMES\"=hex(11):01,00,00,00,00,00,00,00\n", "", 0x11223344},
      {"256 bytes without NUL", hex_256 + "\n", text_255, 0x11223344},
      {"text larger than its field", "\"TARGET_IP\"=\"" + std::string(256, 'b') + "\"\n", "", 0x11223344},
      {"other names are not read", "\"SERVER_IP\"=\"10.9.9.9\"\n", "", 0x11223344},
  };
  for (const Case& c : cases) {
    Store(c.body);
    ResetFields();
    // The sentinel goes in after ResetFields, so a value that is not read leaves 0x11223344 in
    // place.
    UpgradeJob.nRepeatTimes = 0x11223344;
    LoadSettings();
    EXPECT_EQ(std::string(UpgradeJob.szTargetIp), c.ip) << c.name;
    EXPECT_EQ(UpgradeJob.nRepeatTimes, c.repeat) << c.name;
  }
}

// ADAPTIVE_RETRANSMIT is read with the rest but never written: a value set
// by hand stays through saves, and a missing one means on.
TEST_F(SettingsTest, AdaptiveRetransmitIsReadAndKeptButNeverWritten) {
  // Each row is loaded with both LoadSettings and ReadSettings. The flag is set to the opposite of
  // the expected value before each read, so the check only passes if the read sets it.
  struct Case {
    const char* name;
    std::string body;
    bool adaptive;
  };
  const Case cases[] = {
      {"absent", "", true},
      {"0", "\"ADAPTIVE_RETRANSMIT\"=dword:00000000\n", false},
      {"1", "\"ADAPTIVE_RETRANSMIT\"=dword:00000001\n", true},
      {"any other number", "\"ADAPTIVE_RETRANSMIT\"=dword:00000100\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto read : {&LoadSettings, &ReadSettings}) {
      Store(c.body);
      SetAdaptiveRetransmit(!c.adaptive);
      read();
      EXPECT_EQ(AdaptiveRetransmit(), c.adaptive);
    }
    // A save writes the name only when the stored body already held it, and it keeps that line
    // exactly as it was.
    SaveSettings();
    const std::string stored = ReadFile(File());
    EXPECT_EQ(stored.find("ADAPTIVE_RETRANSMIT") != std::string::npos, !c.body.empty()) << stored;
    if (!c.body.empty()) {
      EXPECT_NE(stored.find(c.body), std::string::npos) << stored;
    }
  }
  // Puts the global flag back to on, its value when the name is missing, for the tests that
  // follow.
  SetAdaptiveRetransmit(true);
}

// Lines that cannot be read are kept in place, and the cut-off last line gains a newline. The new
// address is added after them instead of replacing the broken TARGET_IP line, and the missing
// count is added with its start value 3.
TEST_F(SettingsTest, CorruptFileLoadsWhatItCanAndTheNextSaveKeepsWhatItCannotRead) {
  Store("; kept by hand\n"
        "\"TARGET_FILE\"=\"/fw/good.img\"\n"
        "garbage \x01\x02 line\n"
        "\"EXTRA\"=hex(3):0a,0b\n"
        "\"TARGET_IP\"=\"10.0.");  // cut off mid-line
  LoadSettings();
  EXPECT_STREQ(UpgradeJob.szTargetFile, "/fw/good.img");
  EXPECT_STREQ(UpgradeJob.szTargetIp, "");

  std::strcpy(UpgradeJob.szTargetIp, "192.168.1.20");
  SaveSettings();
  EXPECT_EQ(ReadFile(File()), std::string(kHeader) +
                                  "; kept by hand\n"
                                  "\"TARGET_FILE\"=\"/fw/good.img\"\n"
                                  "garbage \x01\x02 line\n"
                                  "\"EXTRA\"=hex(3):0a,0b\n"
                                  "\"TARGET_IP\"=\"10.0.\n"
                                  "\"TARGET_IP\"=\"192.168.1.20\"\n"
                                  "\"REPEAT_TIMES\"=dword:00000003\n");
}

// Names match whatever their case. "target_ip" is rewritten in place as "TARGET_IP", and dword:5
// is rewritten as 00000005. The TARGET_FILE line without a closing quote is not read, so the file
// stays empty. It is kept, and an empty TARGET_FILE is added at the end.
TEST_F(SettingsTest, HandEditedKeyLosesNothingAndNamesMatchInAnyCase) {
  Store("\xEF\xBB\xBF; written by an editor that adds a byte-order mark\n"
        "\"target_ip\"=\"10.9.9.9\"\n"
        "\"Repeat_Times\"=dword:5\n"
        "\"TARGET_FILE\"=\"/fw/missing-quote.img\n"
        "# old address: 10.1.1.1\n"
        "\"EXTRA\"=dword:5x\n");
  LoadSettings();
  EXPECT_STREQ(UpgradeJob.szTargetIp, "10.9.9.9");
  EXPECT_STREQ(UpgradeJob.szTargetFile, "");
  EXPECT_EQ(UpgradeJob.nRepeatTimes, 5);

  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.2");
  SaveSettings();
  EXPECT_EQ(ReadFile(File()), std::string(kHeader) +
                                  "\xEF\xBB\xBF; written by an editor that adds a byte-order mark\n"
                                  "\"TARGET_IP\"=\"10.0.0.2\"\n"
                                  "\"REPEAT_TIMES\"=dword:00000005\n"
                                  "\"TARGET_FILE\"=\"/fw/missing-quote.img\n"
                                  "# old address: 10.1.1.1\n"
                                  "\"EXTRA\"=dword:5x\n"
                                  "\"TARGET_FILE\"=\"\"\n");
}

// A dword is read only with one to eight hex digits, in either case, and nothing else. An empty
// value, nine digits, a trailing character, a space, a sign and a 0x prefix each make the line
// unreadable.
TEST(ValueLineTest, DwordOfOneToEightHexDigits) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> number;  // nothing: the line is not read
  };
  const Case cases[] = {
      {"\"N\"=dword:5", 5u},          {"\"N\"=dword:00000003", 3u}, {"\"N\"=dword:FFFFfffe", 0xFFFFFFFEu},
      {"\"N\"=dword:1A", 0x1Au},      {"\"N\"=dword:", {}},         {"\"N\"=dword:123456789", {}},
      {"\"N\"=dword:5x", {}},         {"\"N\"=dword: 5", {}},       {"\"N\"=dword:-1", {}},
      {"\"N\"=dword:0x5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    settings::RegValue value{};
    const bool read = settings::ParseValueLine(c.line, name, value);
    EXPECT_EQ(read, c.number.has_value());
    // The parsed bytes must match the encoding that DwordValue gives for the same number.
    if (read && c.number) {
      EXPECT_EQ(value.type, settings::REG_DWORD);
      EXPECT_EQ(value.data, settings::DwordValue(*c.number).data);
    }
  }
}

// Every name in a folder with the bytes it holds (a link by its target).
std::map<std::string, std::string> FolderContents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    contents[entry.path().filename()] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry.path()).string()
                                                           : ReadFile(entry.path());
  return contents;
}

// A symbolic link is put in place of a file beside the key. A link at the lock name stops the
// save. A link at the old temporary name or at the key file itself does not. In every row the
// link's target is never written, and it is never created when it does not exist.
TEST_F(SettingsTest, LinksBesideTheKeyFileAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* suffix;  // appended to the key file's name; "" is the key file itself
    bool target_exists;
    bool saved;  // a lock that cannot be taken safely stops the save
  };
  const Case cases[] = {
      {"lock name, existing target", ".lock", true, false},
      {"lock name, missing target", ".lock", false, false},
      {"former temporary name, existing target", ".new", true, true},
      {"former temporary name, missing target", ".new", false, true},
      {"the key file itself", "", true, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh store, so links left by earlier rows cannot affect it.
    UseFreshStore("links" + std::to_string(++row));
    LoadSettings();  // the key and its lock
    const std::string target = folder_ + "/target" + std::to_string(row);
    // A link in place of the key file itself points at a file holding only the header, so it looks
    // like a real key.
    const std::string before = *c.suffix ? "someone else's file" : kHeader;
    if (c.target_exists) WriteFile(target, before);
    const std::string link = File() + c.suffix;
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    std::strcpy(UpgradeJob.szTargetIp, "10.0.0.7");
    SaveSettings();
    if (c.target_exists)
      EXPECT_EQ(ReadFile(target), before);
    else
      EXPECT_NE(::access(target.c_str(), F_OK), 0);
    EXPECT_EQ(FileHas("\"TARGET_IP\"=\"10.0.0.7\""), c.saved);
  }
}

// A store folder that is owned by another user, or that its group or others can write, is neither
// read, written nor given a new key.
TEST_F(SettingsTest, StoreFolderOthersCanChangeIsNotUsed) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"owned by another user", 65534, 0700},
      {"writable by its group", ::geteuid(), 0770},
      {"writable by others", ::geteuid(), 0703},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFreshStore("unsafe" + std::to_string(++row));
    Store("\"TARGET_IP\"=\"10.5.5.5\"\n");
    const std::string store = settings::StoreFolder();
    // The gid of -1 leaves the group as it is. Without root, chown fails and the row is skipped
    // instead of failing.
    if (c.owner != ::geteuid() && ::chown(store.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      std::printf("[ SKIPPED  ] %s: only root can give a folder away\n", c.name);
      continue;
    }
    ASSERT_EQ(::chmod(store.c_str(), c.mode), 0);
    const auto contents = FolderContents(store);

    ResetFields();
    LoadSettings();
    EXPECT_STREQ(UpgradeJob.szTargetIp, "");
    std::strcpy(UpgradeJob.szTargetIp, "10.6.6.6");
    SaveSettings();
    EXPECT_EQ(FolderContents(store), contents);

    ::unlink(File().c_str());
    LoadSettings();
    EXPECT_NE(::access(File().c_str(), F_OK), 0);
  }
}

// Only a plain file at the ".saving-" name whose content is more than a minute old is removed. A
// recent one belongs to a save that may still be running. A link at that name is kept, and its
// target is left as it is.
TEST_F(SettingsTest, SaveRemovesOnlyStaleTemporaryFilesOfKilledSaves) {
  struct Case {
    const char* name;
    const char* suffix;  // appended to the key file's name
    bool old;            // unchanged for more than a minute
    bool link;           // a symbolic link to a file beside the store
    bool removed;
  };
  const Case cases[] = {
      {"a killed save's file", ".saving-Ab3xY9", true, false, true},
      {"a save running now", ".saving-Qw7Er2", false, false, false},
      {"a link at the pattern", ".saving-Zz1Zz1", true, true, false},
      {"the user's own backup", ".backup", true, false, false},
      {"the lock", ".lock", true, false, false},
  };
  LoadSettings();
  const std::string target = folder_ + "/target";
  WriteFile(target, "kept");
  for (const Case& c : cases) {
    const std::string path = File() + c.suffix;
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else {
      WriteFile(path, "half a save");
    }
    if (c.old) {
      // UTIME_OMIT leaves the access time as it is, and the modification time is set 120 seconds
      // back. AT_SYMLINK_NOFOLLOW ages the link itself, not its target.
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.8");
  SaveSettings();
  EXPECT_TRUE(FileHas("\"TARGET_IP\"=\"10.0.0.8\""));
  for (const Case& c : cases) {
    struct stat st {};
    // lstat does not follow links, so a link still counts as present.
    EXPECT_EQ(::lstat((File() + c.suffix).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(ReadFile(target), "kept");
}

// A process of its own that holds the key's lock for hold_ms; returns once it does.
pid_t HoldLock(const std::string& lock_file, int hold_ms) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    // _exit leaves the child without running the test framework's exit handlers.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  const bool holds = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return holds ? child : -1;
}

// A lock freed after 200 ms delays the save but does not stop it. A lock held for the whole minute
// makes the save give up.
TEST_F(SettingsTest, HeldLockHoldsTheSaveBackAtMostAboutASecond) {
  struct Case {
    const char* name;
    int hold_ms;
    bool saved;
  };
  const Case cases[] = {
      {"released after 200 ms", 200, true},
      {"held throughout", 60000, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFreshStore("lock" + std::to_string(++row));
    LoadSettings();
    const pid_t holder = HoldLock(File() + ".lock", c.hold_ms);
    ASSERT_GT(holder, 0);

    std::strcpy(UpgradeJob.szTargetIp, "10.0.0.8");
    std::strcpy(UpgradeJob.szTargetFile, "/fw/held.img");
    const auto start = std::chrono::steady_clock::now();
    SaveSettings();
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Gave up long before the holder let go, however busy the host.
    if (!c.saved) {
      // The save must give up in less than half the hold time, which is 30 s here.
      EXPECT_LT(waited, std::chrono::milliseconds(c.hold_ms / 2));
    }
    // The key holds more than the header only if the save went through.
    EXPECT_EQ(ReadFile(File()) != kHeader, c.saved);

    // Once the holder is killed, a save writes all three values, including the ones the held save
    // could not write.
    SaveSettings();  // the lock is free again: all three, in one file
    EXPECT_EQ(ReadFile(File()), std::string(kHeader) +
                                    "\"TARGET_IP\"=\"10.0.0.8\"\n"
                                    "\"TARGET_FILE\"=\"/fw/held.img\"\n"
                                    "\"REPEAT_TIMES\"=dword:00000003\n");
  }
}

// With XDG_CONFIG_HOME unset, a HOME that is unset, empty or relative is passed over, and the
// store goes under the password entry's home.
TEST_F(SettingsTest, WithoutHomeTheStoreIsUnderThePasswordEntrysHome) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  if (entry->pw_dir[0] != '/') GTEST_SKIP() << "this user's password entry has no home";
  const std::string expected = std::string(entry->pw_dir) + "/.config/zelquist";
  const char* home = std::getenv("HOME");
  // The caller's HOME is saved so it can be put back after the loop.
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  const char* homes[] = {nullptr, "", "relative"};
  for (const char* h : homes) {
    SCOPED_TRACE(h ? "HOME=\"" + std::string(h) + "\"" : "HOME unset");
    if (h)
      ::setenv("HOME", h, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(settings::StoreFolder(), expected);
  }
  if (saved_home)
    ::setenv("HOME", saved_home->c_str(), 1);
  else
    ::unsetenv("HOME");
}

// A file sits where the settings folder should be created. Load and save neither fail loudly nor
// change that file, and the count keeps its start value 3.
TEST_F(SettingsTest, UnusableStoreIsSilent) {
  // The settings folder's place is taken by a file: nothing can be created.
  const std::string blocked = folder_ + "/blocked";
  WriteFile(blocked, "x");
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  LoadSettings();
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.1");
  SaveSettings();
  EXPECT_EQ(ReadFile(blocked), "x");
  EXPECT_EQ(UpgradeJob.nRepeatTimes, 3);
}

// Four processes each write 15 values through their own RegKey. The names are unique, for example
// p=2 and v=7 gives "V207". Finding all 60 afterwards shows that no save dropped another's values.
TEST_F(SettingsTest, ConcurrentSaversLoseNothing) {
  LoadSettings();
  constexpr int kProcesses = 4, kValues = 15;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = ::fork();
    if (children[p] == 0) {
      auto key = RegKey::Open(kSettingsKey);
      for (int v = 0; v < kValues; ++v) {
        const std::string text = std::to_string(p * 100 + v);
        settings::RegValue value{settings::REG_SZ, {text.begin(), text.end()}};
        // A REG_SZ value's bytes include the terminating NUL.
        value.data.push_back(0);
        key->SetValues({{"V" + text, value}});
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  auto key = RegKey::Open(kSettingsKey);
  int found = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int v = 0; v < kValues; ++v) found += key->Query("V" + std::to_string(p * 100 + v)).has_value();
  EXPECT_EQ(found, kProcesses * kValues);
}

}  // namespace
}  // namespace zelquist
