// A standard TFTP server (tftpd-hpa) on port 69 of this test's private
// network namespace, storing uploads in a scratch folder. Requests name the
// image by its full local path; the server keeps only the last component.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelquist::testing {

class TftpdServer {
 public:
  TftpdServer();
  ~TftpdServer();
  TftpdServer(const TftpdServer&) = delete;
  TftpdServer& operator=(const TftpdServer&) = delete;

  static bool Available();
  bool running() const { return pid_ > 0; }
  const std::string& root() const { return root_; }
  std::string Stored(const std::string& name) const;

 private:
  std::string root_;
  pid_t pid_ = -1;
};

// A fresh scratch folder under the system's temporary folder.
std::string MakeScratchDir(const char* tag);
void RemoveTree(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::string RandomBytes(std::size_t size, unsigned seed);

}  // namespace zelquist::testing
