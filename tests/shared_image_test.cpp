// SPDX-License-Identifier: MIT
// The image in its memory file: exactly the file's bytes, fingerprinted
// once, arriving piece by piece, and nobody who holds it can change them.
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
#include "cli/streamed_image.h"

namespace zelquist::testing {
namespace {

using cli::MappedImage;
using zelquist::ImageArrival;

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

// A loaded image's descriptor, as a fleet hands it over (closed by the caller).
int LoadedImageFd(const std::string& path) {
  cli::LoadFailure failure;
  std::optional<cli::StreamedImage> image = cli::StreamedImage::Open(path.c_str(), failure);
  if (!image || !image->LoadAll()) return -1;
  return ::fcntl(image->fd(), F_DUPFD_CLOEXEC, 0);
}

TEST_F(SharedImageTest, HoldsTheFileAndItsDigest) {
  cli::LoadFailure failure;
  std::optional<cli::StreamedImage> image = cli::StreamedImage::Open(path_.c_str(), failure);
  ASSERT_TRUE(image) << failure.system;
  ASSERT_TRUE(image->LoadAll()) << image->failure().system;
  EXPECT_EQ(image->size(), static_cast<std::int32_t>(bytes_.size()));
  EXPECT_EQ(image->Sha256(), journal::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()}));
  std::string error;
  std::optional<MappedImage> mapped = MappedImage::Map(image->fd(), error);
  ASSERT_TRUE(mapped) << error;
  EXPECT_TRUE(Text(mapped->bytes()) == bytes_);
  // Changing the file afterwards changes nothing that is sent.
  WriteFile(path_, RandomBytes(bytes_.size(), 6));
  EXPECT_TRUE(Text(mapped->bytes()) == bytes_);
}

// Piece by piece: the bytes in so far are there to send, the last only
// with the whole image, which is sealed and fingerprinted by then; until
// then a device takes it only as an image still arriving.
TEST_F(SharedImageTest, ArrivesPieceByPieceAndIsSealedWhenWhole) {
  bytes_ = RandomBytes(2'500'000, 7);  // three pieces
  WriteFile(path_, bytes_);
  cli::LoadFailure failure;
  std::optional<cli::StreamedImage> image = cli::StreamedImage::Open(path_.c_str(), failure);
  ASSERT_TRUE(image) << failure.system;
  const ImageArrival& arrival = image->state().arrival;
  std::string error;
  EXPECT_FALSE(MappedImage::Map(image->fd(), error));
  ASSERT_TRUE(MappedImage::Map(image->fd(), error, /*arriving=*/true)) << error;
  ASSERT_TRUE(image->LoadSome());
  EXPECT_TRUE(arrival.AwaitBytes(1 << 20));
  EXPECT_EQ(Text(image->bytes().first(1 << 20)), bytes_.substr(0, 1 << 20));
  EXPECT_FALSE(image->Whole());
  EXPECT_EQ(image->Sha256(), "");
  while (image->LoadSome()) {
  }
  EXPECT_TRUE(arrival.IsWhole());
  EXPECT_TRUE(arrival.AwaitBytes(image->size()));
  EXPECT_EQ(image->state().sha256, journal::Sha256Hex(image->bytes()));
  EXPECT_TRUE(Text(image->bytes()) == bytes_);
  EXPECT_TRUE(MappedImage::Map(image->fd(), error)) << error;
}

// A file that ends early while it loads: the load fails as an upgrade's
// read does, and nobody waiting on the rest is kept waiting.
TEST_F(SharedImageTest, FileThatShrinksWhileLoadingFailsTheLoad) {
  bytes_ = RandomBytes(2'500'000, 8);
  WriteFile(path_, bytes_);
  cli::LoadFailure failure;
  std::optional<cli::StreamedImage> image = cli::StreamedImage::Open(path_.c_str(), failure);
  ASSERT_TRUE(image) << failure.system;
  ASSERT_TRUE(image->LoadSome());
  ASSERT_EQ(::truncate(path_.c_str(), 1'500'000), 0);
  EXPECT_FALSE(image->LoadAll());
  EXPECT_EQ(image->failure().image, MessageId::FileReadError);
  EXPECT_TRUE(image->state().arrival.IsFailed());
  EXPECT_FALSE(image->state().arrival.AwaitBytes(2'000'000));
  EXPECT_EQ(image->Sha256(), "");
}

// In a process of its own, as a device's process holds it: every way of
// changing the bytes or the size fails, and no seal can be taken off.
TEST_F(SharedImageTest, NoHolderCanWriteOrResizeIt) {
  const int fd = LoadedImageFd(path_);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The descriptor handed over cannot write at all; one opened anew for
    // writing meets the seals.
    int refused = 0;
    const char junk[16] = "not the image";
    const int rw = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
    for (const int holder : {fd, rw}) {
      refused += ::pwrite(holder, junk, sizeof junk, 0) < 0;
      refused += ::pwrite(holder, junk, sizeof junk, static_cast<off_t>(bytes_.size())) < 0;
      refused += ::ftruncate(holder, static_cast<off_t>(bytes_.size()) * 2) < 0;
      refused += ::ftruncate(holder, 1) < 0;
      refused += ::mmap(nullptr, bytes_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, holder, 0) == MAP_FAILED;
    }
    refused += ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) < 0 && errno == EPERM;
    refused += rw >= 0 && ::write(rw, junk, sizeof junk) < 0 && errno == EPERM;
    ::_exit(refused == 12 ? 0 : 1);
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
    cli::LoadFailure failure;
    EXPECT_FALSE(cli::StreamedImage::Open(c.path.c_str(), failure)) << c.path;
    EXPECT_EQ(failure.image, c.expected) << c.path;
  }
}

}  // namespace
}  // namespace zelquist::testing
