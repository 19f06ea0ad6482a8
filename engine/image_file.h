// Loads a firmware image whole into memory, the way an upgrade needs it:
// an existing regular file that the user may read and write, of less than
// 2 GiB, read completely before anything is sent.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/texts.h"

namespace zelquist {

struct FreeDeleter {
  void operator()(std::uint8_t* p) const;
};
using ImageBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

struct LoadedImage {
  bool ok;
  MessageId failure;  // when !ok: the message box to show
  ImageBuffer bytes;
  std::int32_t size;
};

LoadedImage LoadImageFile(const char* path);

}  // namespace zelquist
