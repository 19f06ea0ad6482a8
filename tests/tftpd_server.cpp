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
constexpr char kStrace[] = "/usr/bin/strace";

// The first child of a process, or -1.
pid_t FirstChild(pid_t pid) {
  // The children file of the main thread lists its child pids separated by spaces, and only the
  // first is read; a missing or empty file fails the extraction and gives -1.
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  return list >> child ? child : -1;
}

bool Port69Taken() {
  // Any bind failure counts as taken, whether another socket holds the port or the bind is
  // refused, and so does a failed socket(), whose -1 cannot bind.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(69);
  bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(s);
  return taken;
}

std::string AtftpdPath() {
  const char* given = std::getenv("ZELQUIST_ATFTPD");
  // An empty ZELQUIST_ATFTPD counts as unset and falls back to the copy under the source tree.
  return given && *given ? given : ZELQUIST_SOURCE_DIR "/build/peers/root/usr/sbin/atftpd";
}
}  // namespace

bool TftpdServer::Required() {
  const char* required = std::getenv("ZELQUIST_REQUIRE_PEERS");
  // Only the exact value "1" turns this on; values such as "true" or "yes" leave it false.
  return required && std::string(required) == "1";
}

std::string TftpdServer::Unavailable(Kind kind) {
  if (kind == Kind::Atftpd)
    return ::access(AtftpdPath().c_str(), X_OK) == 0 ? std::string()
                                                      : AtftpdPath() + " is missing: tools/unpack-peers.sh unpacks it";
  if (::access(kTftpd, X_OK) != 0) return std::string(kTftpd) + " is missing: install tftpd-hpa";
  // tftpd-hpa names itself in its version line ("tftp-hpa 5.2, with ...").
  std::string version;
  // Stderr is merged into the pipe and only the first line is kept, cut at 255 bytes by the
  // buffer.
  if (FILE* out = ::popen((std::string(kTftpd) + " -V 2>&1").c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, out)) version = line;
    ::pclose(out);
  }
  // rfind with position 0 is a prefix test. If popen failed or printed nothing, version stays
  // empty and the message quotes an empty string.
  if (version.rfind("tftp-hpa ", 0) != 0)
    return std::string(kTftpd) + " is not tftpd-hpa (it says \"" + version.substr(0, version.find('\n')) + "\")";
  return {};
}

std::string TftpdServer::HeldUpUnavailable() {
  // The tftpd-hpa checks run first, so their reason is reported before a missing strace.
  if (std::string why = Unavailable(Kind::TftpdHpa); !why.empty()) return why;
  return ::access(kStrace, X_OK) == 0 ? std::string() : std::string(kStrace) + " is missing: install strace";
}

TftpdServer::TftpdServer(std::chrono::milliseconds held_up_start) {
  // On any missing tool or a held port the object stays inert: pid_ -1, root_ empty, running()
  // false, and the destructor has nothing to stop.
  if (!HeldUpUnavailable().empty() || Port69Taken()) return;
  StartTftpdHpa(held_up_start);
}

TftpdServer::TftpdServer(Kind kind) {
  if (!Unavailable(kind).empty() || Port69Taken()) return;
  root_ = MakeScratchDir("tftpd");
  if (kind == Kind::Atftpd) {
    ::chmod(root_.c_str(), 0777);  // it wants a folder anybody may write
    const std::string atftpd = AtftpdPath();
    // If exec fails, the child exits with 127, and WaitUntilListening sees that exit instead of a
    // bound port.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(atftpd.c_str(), atftpd.c_str(), "--daemon", "--no-fork", "--port", "69", "--bind-address", "127.0.0.1",
              "--user", "root", "--group", "root", "--logfile", "/dev/null", root_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    WaitUntilListening();
    return;
  }
  StartTftpdHpa({});
}

void TftpdServer::StartTftpdHpa(std::chrono::milliseconds held_up_start) {
  // The held-up constructor arrives with root_ still empty; the plain one has already made it.
  if (root_.empty()) root_ = MakeScratchDir("tftpd");
  const std::string remap = root_ + ".remap";
  // Keep only the last path component of the requested name.
  WriteFile(remap, "r ^.*[/\\\\] \n");
  traced_ = held_up_start.count() > 0;
  // strace's delay_enter is in microseconds, so 1500 ms becomes 1500000. when=1 delays only each
  // traced process's first connect, and -f extends that to every forked session.
  const std::string inject =
      "inject=connect:delay_enter=" + std::to_string(held_up_start.count() * 1000) + ":when=1";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (traced_)
      ::execl(kStrace, kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=connect", "-e",
              inject.c_str(), kTftpd, "--foreground", "--ipv4", "--secure", "--create", "--user", "root",
              "--retransmit", "100000", "--map-file", remap.c_str(), root_.c_str(), static_cast<char*>(nullptr));
    else
      ::execl(kTftpd, kTftpd, "--foreground", "--ipv4", "--secure", "--create", "--user", "root", "--retransmit",
              "100000", "--map-file", remap.c_str(), root_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  WaitUntilListening();
}

// Under strace, pid_ is the tracer and in.tftpd is its first child.
pid_t TftpdServer::Listener() const { return traced_ ? FirstChild(pid_) : pid_; }

void TftpdServer::WaitUntilListening() {
  // Listening once port 69 is taken; a server that ended never will. No
  // bound of its own: how long a start takes is the machine's load (a
  // traced start most of all), and the test's time-out bounds it.
  while (!(listening_ = Port69Taken())) {
    // With WNOHANG, waitpid returns pid_ only once the child has ended. Resetting pid_ keeps the
    // destructor from signalling or waiting on a reaped process.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TftpdServer::~TftpdServer() {
  // Under strace the listener is ended first: a traced process outlives a
  // tracer that is stopped.
  if (const pid_t listener = pid_ > 0 && traced_ ? Listener() : -1; listener > 0) ::kill(listener, SIGTERM);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!root_.empty()) {
    // The remap file sits beside the folder rather than in it, so it is removed separately.
    RemoveTree(root_);
    ::unlink((root_ + ".remap").c_str());
  }
}

bool TftpdServer::AwaitQuiet(std::chrono::seconds bound) const {
  // A server that never started has Listener() -1, which counts as quiet at once.
  const pid_t listener = Listener();
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (listener < 0 || FirstChild(listener) < 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TftpdServer::Stored(const std::string& name, std::size_t expected_size) const {
  // The server may still be closing the file when its last ACK arrives.
  std::string path = root_ + "/" + name;
  std::error_code missing;
  // Up to 500 polls of 20 ms, about 10 s. A missing file makes file_size report the all-ones error
  // value, so polling continues, and the file is read whatever its size when the polls run out.
  for (int i = 0; i < 500 && std::filesystem::file_size(path, missing) != expected_size; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ReadFile(path);
}

}  // namespace zelquist::testing
