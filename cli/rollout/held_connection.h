// SPDX-License-Identifier: MIT
// --wait-back's witness of a restart: a TCP connection to the device's
// service, opened before the upload and held across it. A restart loses
// the device's side of it: the restarted device answers it with a reset
// (or a device that stays down, with silence), which is proof the device
// went away however short its restart was. A connection the service closes
// in an orderly way proves nothing (services close idle connections), and
// one held open to the end of the wait proves the device never restarted.
#pragma once

#include <string>

namespace zelquist::cli {

class HeldConnection {
 public:
  enum class State {
    None,    // never held, or no longer: it tells nothing more
    Open,    // held, the device's side still knows it
    Lost,    // reset or unanswered: the device went away
    Closed,  // the service closed it: tells nothing
  };

  HeldConnection() = default;
  // Connects to address:port and waits up to about a second for the device
  // to accept, before anything is sent to it. A stop signal that comes
  // meanwhile ends the wait and is left for the upload to take.
  static HeldConnection Open(const std::string& address, int port);

  HeldConnection(HeldConnection&& other) noexcept;
  HeldConnection& operator=(HeldConnection&& other) noexcept;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection();

  // What became of it, without waiting. Lost and Closed are said once:
  // the connection is let go, and it is None from then on.
  State Check();
  bool IsOpen() const { return fd_ >= 0; }
  // Readable when Check() may have news; -1 when not held.
  int fd() const { return fd_; }
  // Why it was not held, when Open() could not hold it.
  const std::string& WhyNot() const { return why_not_; }

 private:
  void Release();

  int fd_ = -1;
  std::string why_not_;
};

}  // namespace zelquist::cli
