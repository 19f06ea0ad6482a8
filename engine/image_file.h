// SPDX-License-Identifier: MIT
// Loads a firmware image whole into memory, the way an upgrade needs it:
// an existing regular file of fixed size (not a /proc or /sys file, whose
// bytes are made up as they are read), of less than 2 GiB and not empty
// (an empty image would leave the device without firmware), read completely
// before anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/texts.h"

namespace zelquist {

struct FreeDeleter {
  void operator()(std::uint8_t* p) const;
};
using ImageBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// How the image is opened. The dialog takes only an image the user may
// change (ReadWrite: a file with no write permission at all is refused
// too, even for a user the system would let write it). zelquist-cli never
// writes the image and sends a sealed copy of it, so it reads firmware
// where administrators keep it: write-protected files, read-only mounts,
// NFS and ISO repositories (ReadOnly).
enum class ImageAccess { ReadWrite, ReadOnly };

struct LoadedImage {
  std::optional<MessageId> failure;  // the message box to show, when it failed
  ImageBuffer bytes;
  std::int32_t size = 0;
};

LoadedImage LoadImageFile(const char* path, ImageAccess access);

// The checks alone, before anything is read: the open file (positioned at
// its start; the caller closes it) and its size, or the box to show.
struct OpenedImage {
  std::optional<MessageId> failure;
  int fd = -1;
  std::int32_t size = 0;
};
OpenedImage OpenImageFile(const char* path, ImageAccess access);

// Why OpenImageFile refuses the file now, in the system's words: "No such
// file or directory", "Permission denied", "Is a directory", "not a regular
// file of fixed size", "marked read-only", "0 bytes", ...; empty when it
// shows nothing wrong.
std::string ImageOpenProblem(const char* path, ImageAccess access);

// Reads the next `size` bytes of an opened image into `to`; the box to
// show when the file ends early or cannot be read (its bytes are never
// made up).
std::optional<MessageId> ReadImageBytes(int fd, std::uint8_t* to, std::int32_t size);

// The same checks and the same whole read, into memory that `place` gives
// for the image's size (null: out of memory). Nothing when the image is in
// it, otherwise the message box to show.
std::optional<MessageId> ReadImageFile(const char* path, ImageAccess access,
                                       const std::function<std::uint8_t*(std::int32_t size)>& place);

}  // namespace zelquist
