// SPDX-License-Identifier: MIT
#include "cli/rollout/password_slots.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zelquist::cli {

namespace {
// Holds every password in one private anonymous mapping of fixed slots, each a length and then the
// bytes, sized by the longest password. The constructor copies the strings in and zeroes them.
// operator[] reads a slot back in place. The destructor zeroes the whole mapping, and so does
// ForgetInChild unless the kernel already did it on fork.
constexpr std::size_t kLengthBytes = sizeof(std::size_t);
}

PasswordSlots::PasswordSlots(std::vector<std::string>& passwords) : count_(passwords.size()) {
  std::size_t longest = 0;
  for (const std::string& p : passwords) longest = std::max(longest, p.size());
  // For "ab" and "secret" with an 8-byte size_t, each slot is 8 + 6 = 14 bytes.
  slot_ = kLengthBytes + longest;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, and at least one page even when there are no passwords: two 14-byte
  // slots fill one 4096-byte page.
  bytes_ = std::max<std::size_t>(1, (slot_ * count_ + page - 1) / page) * page;
  void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    // The given strings are zeroed even when mapping fails.
    for (std::string& p : passwords) std::fill(p.begin(), p.end(), '\0');
    throw std::bad_alloc();
  }
  memory_ = static_cast<unsigned char*>(memory);
  // ForgetInChild wipes by hand only when this advice was refused.
  wiped_on_fork_ = ::madvise(memory_, bytes_, MADV_WIPEONFORK) == 0;
  ::madvise(memory_, bytes_, MADV_DONTDUMP);
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t length = passwords[i].size();
    std::memcpy(memory_ + i * slot_, &length, kLengthBytes);
    std::memcpy(memory_ + i * slot_ + kLengthBytes, passwords[i].data(), length);
    std::fill(passwords[i].begin(), passwords[i].end(), '\0');
  }
}

PasswordSlots::~PasswordSlots() {
  Wipe();
  ::munmap(memory_, bytes_);
}

void PasswordSlots::Wipe() {
  // Through a volatile pointer: a wipe of memory about to be unmapped (or
  // never read again) is not left out.
  volatile unsigned char* p = memory_;
  for (std::size_t i = 0; i < bytes_; ++i) p[i] = 0;
}

std::string_view PasswordSlots::operator[](std::size_t index) const {
  std::size_t length = 0;
  // The index must be below size(); it is not checked here.
  std::memcpy(&length, memory_ + index * slot_, kLengthBytes);
  // Zeros (a forked process's) read as an empty password.
  return {reinterpret_cast<const char*>(memory_ + index * slot_ + kLengthBytes), std::min(length, slot_ - kLengthBytes)};
}

void PasswordSlots::ForgetInChild() {
  if (!wiped_on_fork_) Wipe();
}

}  // namespace zelquist::cli
