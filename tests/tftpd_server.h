// SPDX-License-Identifier: MIT
// A standard TFTP server (tftpd-hpa) on port 69 of this test's private
// network namespace, storing uploads in a scratch folder. Requests name the
// image by its full local path; the server keeps only the last component.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/scratch_files.h"

namespace zelquist::testing {

class TftpdServer {
 public:
  // tftpd-hpa (Debian's); atftpd, unpacked from its Debian package (never
  // installed: it would replace tftpd-hpa) by tools/unpack-peers.sh, or
  // where $ZELQUIST_ATFTPD points.
  enum class Kind { TftpdHpa, Atftpd };
  explicit TftpdServer(Kind kind = Kind::TftpdHpa);
  ~TftpdServer();
  TftpdServer(const TftpdServer&) = delete;
  TftpdServer& operator=(const TftpdServer&) = delete;

  static bool Available(Kind kind = Kind::TftpdHpa);
  bool running() const { return pid_ > 0; }
  // The stored upload, once it has reached expected_size (or after 10 s).
  std::string Stored(const std::string& name, std::size_t expected_size) const;

 private:
  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace zelquist::testing
