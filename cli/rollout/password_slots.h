// SPDX-License-Identifier: MIT
// The devices' passwords as the fleet's process holds them until each is
// handed to its device: in memory of their own that the kernel gives a
// forked process zeroed (MADV_WIPEONFORK), so that a device's process holds
// no other device's password and never copies the pages that held them.
// Wiping them by hand in every forked process would copy those pages into
// each: a few pages a device, more with every device in the list. Where the
// kernel cannot (before Linux 4.14) the forked process wipes them itself.
// Left out of core dumps too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelquist::cli {

class PasswordSlots {
 public:
  // Takes each password, in order, and wipes the strings given.
  explicit PasswordSlots(std::vector<std::string>& passwords);
  PasswordSlots(const PasswordSlots&) = delete;
  PasswordSlots& operator=(const PasswordSlots&) = delete;
  ~PasswordSlots();  // wipes them

  std::string_view operator[](std::size_t index) const;
  std::size_t size() const { return count_; }
  // In a process just forked: every password forgotten (nothing left to do
  // when the kernel gave this process zeros).
  void ForgetInChild();

 private:
  void Wipe();  // every byte mapped, zeroed

  unsigned char* memory_ = nullptr;
  std::size_t bytes_ = 0;  // mapped
  std::size_t slot_ = 0;   // a length's bytes, then the password
  std::size_t count_ = 0;
  bool wiped_on_fork_ = false;
};

}  // namespace zelquist::cli
