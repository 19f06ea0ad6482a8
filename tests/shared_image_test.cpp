// SPDX-License-Identifier: MIT
// The fleet's sealed image: exactly the file's bytes, fingerprinted once,
// and nobody who holds it can change them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "journal/image_digest.h"
#include "tests/scratch_files.h"
#include "cli/rollout/shared_image.h"

namespace zelquist::testing {
namespace {

using cli::MappedImage;

class SharedImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeScratchDir("shared-image");
    path_ = folder_ + "/firmware.img";
    bytes_ = RandomBytes(300'000, 5);
    WriteFile(path_, bytes_);
  }
  void TearDown() override { RemoveTree(folder_); }

  std::string folder_, path_, bytes_;
};

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(SharedImageTest, HoldsTheFileAndItsDigest) {
  cli::SealFailure failure;
  const std::optional<cli::SealedImage> sealed = cli::SealImageFile(path_.c_str(), failure);
  ASSERT_TRUE(sealed) << failure.system;
  EXPECT_EQ(sealed->size, static_cast<std::int32_t>(bytes_.size()));
  EXPECT_EQ(sealed->sha256, journal::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()}));
  std::string error;
  std::optional<MappedImage> mapped = MappedImage::Map(sealed->fd, error);
  ASSERT_TRUE(mapped) << error;
  EXPECT_TRUE(Text(mapped->bytes()) == bytes_);
  // Changing the file afterwards changes nothing that is sent.
  WriteFile(path_, RandomBytes(bytes_.size(), 6));
  EXPECT_TRUE(Text(mapped->bytes()) == bytes_);
  ::close(sealed->fd);
}

// In a process of its own, as a device's process holds it: every way of
// changing the bytes or the size fails, and no seal can be taken off.
TEST_F(SharedImageTest, NoHolderCanWriteOrResizeIt) {
  cli::SealFailure failure;
  const std::optional<cli::SealedImage> sealed = cli::SealImageFile(path_.c_str(), failure);
  ASSERT_TRUE(sealed) << failure.system;
  const int fd = sealed->fd;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int refused = 0;
    const char junk[16] = "not the image";
    refused += ::pwrite(fd, junk, sizeof junk, 0) < 0 && errno == EPERM;
    refused += ::pwrite(fd, junk, sizeof junk, static_cast<off_t>(bytes_.size())) < 0 && errno == EPERM;
    refused += ::ftruncate(fd, static_cast<off_t>(bytes_.size()) * 2) < 0 && errno == EPERM;
    refused += ::ftruncate(fd, 1) < 0 && errno == EPERM;
    refused += ::mmap(nullptr, bytes_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED;
    refused += ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) < 0 && errno == EPERM;
    const int rw = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
    refused += rw >= 0 && ::write(rw, junk, sizeof junk) < 0 && errno == EPERM;
    ::_exit(refused == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a change to the sealed image went through";
  std::string error;
  std::optional<MappedImage> mapped = MappedImage::Map(fd, error);
  ASSERT_TRUE(mapped) << error;
  EXPECT_TRUE(Text(mapped->bytes()) == bytes_);
  ::close(fd);
}

// A device's process takes only a sealed memory file: the same bytes on an
// ordinary file or on an unsealed memory file could still change.
TEST_F(SharedImageTest, UnsealedImagesAreRefused) {
  const int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  const int unsealed = ::memfd_create("image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(file, 0);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(::write(unsealed, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
  ASSERT_EQ(::fcntl(unsealed, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);  // writable still
  for (int fd : {file, unsealed, -1}) {
    std::string error;
    EXPECT_FALSE(MappedImage::Map(fd, error)) << fd;
    EXPECT_EQ(error, "the image handed over is not a sealed memory file");
  }
  ::close(file);
  ::close(unsealed);
}

TEST_F(SharedImageTest, ImageProblemsAreNamedAsAnUpgradeNamesThem) {
  WriteFile(folder_ + "/empty.img", "");
  struct Case {
    std::string path;
    MessageId expected;
  } const cases[] = {
      {folder_ + "/missing.img", MessageId::FileOpenError},
      {folder_, MessageId::FileOpenError},
      {folder_ + "/empty.img", MessageId::ImageEmpty},
  };
  for (const Case& c : cases) {
    cli::SealFailure failure;
    EXPECT_FALSE(cli::SealImageFile(c.path.c_str(), failure)) << c.path;
    EXPECT_EQ(failure.image, c.expected) << c.path;
  }
}

}  // namespace
}  // namespace zelquist::testing
