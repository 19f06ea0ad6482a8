// SPDX-License-Identifier: MIT
#include "tests/tftpd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zelquist::testing {

namespace {
constexpr char kTftpd[] = "/usr/sbin/in.tftpd";

bool Port69Taken() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(69);
  bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(s);
  return taken;
}
}  // namespace

std::string TftpdServer::Unavailable() {
  if (::access(kTftpd, X_OK) != 0) return std::string(kTftpd) + " is missing: install tftpd-hpa";
  // tftpd-hpa names itself in its version line ("tftp-hpa 5.2, with ...").
  std::string version;
  if (FILE* out = ::popen((std::string(kTftpd) + " -V 2>&1").c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, out)) version = line;
    ::pclose(out);
  }
  if (version.rfind("tftp-hpa ", 0) != 0)
    return std::string(kTftpd) + " is not tftpd-hpa (it says \"" + version.substr(0, version.find('\n')) + "\")";
  return {};
}

TftpdServer::TftpdServer() {
  if (!Unavailable().empty() || Port69Taken()) return;
  root_ = MakeScratchDir("tftpd");
  const std::string remap = root_ + ".remap";
  // Keep only the last path component of the requested name.
  WriteFile(remap, "r ^.*[/\\\\] \n");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(kTftpd, kTftpd, "--foreground", "--ipv4", "--secure", "--create", "--user", "root", "--retransmit", "100000", "--map-file",
            remap.c_str(), root_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Listening once port 69 is taken, within 10 s however busy the machine.
  for (int i = 0; i < 1000 && !listening_; ++i) {
    listening_ = Port69Taken();
    if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TftpdServer::~TftpdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!root_.empty()) {
    RemoveTree(root_);
    ::unlink((root_ + ".remap").c_str());
  }
}

std::string TftpdServer::Stored(const std::string& name, std::size_t expected_size) const {
  // The server may still be closing the file when its last ACK arrives.
  std::string path = root_ + "/" + name;
  std::error_code missing;
  for (int i = 0; i < 500 && std::filesystem::file_size(path, missing) != expected_size; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ReadFile(path);
}

}  // namespace zelquist::testing
