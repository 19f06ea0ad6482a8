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

  // Empty when the server can be started (for tftpd-hpa: /usr/sbin/in.tftpd
  // is tftpd-hpa, not another server installed under that name, which takes
  // other options); otherwise why the tests that need it skip or fail.
  static std::string Unavailable(Kind kind = Kind::TftpdHpa);
  // True where the test run installed the servers itself
  // (ZELQUIST_REQUIRE_PEERS=1, as tools/run-tests.sh sets it): a missing
  // server then fails its tests instead of skipping them.
  static bool Required();
  // Started and listening on port 69.
  bool running() const { return listening_; }
  // The stored upload, once it has reached expected_size (or after 10 s).
  std::string Stored(const std::string& name, std::size_t expected_size) const;

 private:
  void WaitUntilListening();

  std::string root_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace zelquist::testing
