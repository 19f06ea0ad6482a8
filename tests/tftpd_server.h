// SPDX-License-Identifier: MIT
// A standard TFTP server (tftpd-hpa) on port 69 of this test's private
// network namespace, storing uploads in a scratch folder. Requests name the
// image by its full local path; the server keeps only the last component.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // tftpd-hpa whose every session is held up this long when it starts,
  // before it locks and empties the stored file, as a device busy erasing
  // its flash is (strace delays each session's first connect, to the
  // system log; the listener's own is over before it listens).
  explicit TftpdServer(std::chrono::milliseconds held_up_start);
  ~TftpdServer();
  TftpdServer(const TftpdServer&) = delete;
  TftpdServer& operator=(const TftpdServer&) = delete;

  // Empty when the server can be started (for tftpd-hpa: /usr/sbin/in.tftpd
  // is tftpd-hpa, not another server installed under that name, which takes
  // other options); otherwise why the tests that need it skip or fail.
  static std::string Unavailable(Kind kind = Kind::TftpdHpa);
  // The same for the held-up server, which needs strace too.
  static std::string HeldUpUnavailable();
  // True where the test run installed the servers itself
  // (ZELQUIST_REQUIRE_PEERS=1, as tools/run-tests.sh sets it): a missing
  // server then fails its tests instead of skipping them.
  static bool Required();
  // Started and listening on port 69.
  bool running() const { return listening_; }
  // The stored upload, once it has reached expected_size (or after 10 s).
  std::string Stored(const std::string& name, std::size_t expected_size) const;
  // The folder uploads are stored in.
  const std::string& Root() const { return root_; }
  // Waits until no session process of the server is left (each session is
  // a child of the listener), up to `bound`; false when some still run.
  // Only then does the stored file say what the device finally keeps.
  bool AwaitQuiet(std::chrono::seconds bound) const;

 private:
  void WaitUntilListening();
  void StartTftpdHpa(std::chrono::milliseconds held_up_start);
  // The process whose children are the sessions.
  pid_t Listener() const;

  std::string root_;
  pid_t pid_ = -1;
  bool traced_ = false;  // pid_ is strace, the listener its child
  bool listening_ = false;
};

}  // namespace zelquist::testing
