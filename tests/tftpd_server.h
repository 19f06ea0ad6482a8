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
  TftpdServer();
  ~TftpdServer();
  TftpdServer(const TftpdServer&) = delete;
  TftpdServer& operator=(const TftpdServer&) = delete;

  // Empty when /usr/sbin/in.tftpd is tftpd-hpa; otherwise why the tests
  // that need it skip (another server installed under that name takes
  // other options).
  static std::string Unavailable();
  // Started and listening on port 69.
  bool running() const { return listening_; }
  // The stored upload, once it has reached expected_size (or after 10 s).
  std::string Stored(const std::string& name, std::size_t expected_size) const;

 private:
  std::string root_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace zelquist::testing
