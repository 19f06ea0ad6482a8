// SPDX-License-Identifier: MIT
// UDP datagrams read and written a batch a call (recvmmsg, sendmmsg), for
// the benchmarks' event loops.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelquist::bench {

// Datagrams in and out of a socket, a batch a call. On a socket with
// IP_PKTINFO each tells the local address it came to, and goes from the
// one it is given.
class Batch {
 public:
  static constexpr std::size_t kSize = 64;

  Batch() : bytes_(kSize) {  // on the heap: 4 MiB
    for (std::size_t i = 0; i < kSize; ++i) {
      iov_[i] = {bytes_[i].data(), bytes_[i].size()};
      msgs_[i].msg_hdr.msg_name = &peer_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i].data();
    }
  }

  // Up to kSize waiting datagrams; their count.
  int Receive(int s) {
    for (std::size_t i = 0; i < kSize; ++i) {
      iov_[i].iov_len = bytes_[i].size();
      msgs_[i].msg_hdr.msg_namelen = sizeof peer_[i];
      msgs_[i].msg_hdr.msg_controllen = control_[i].size();
    }
    return ::recvmmsg(s, msgs_, kSize, MSG_DONTWAIT, nullptr);
  }
  const std::uint8_t* Data(int i) const { return bytes_[i].data(); }
  std::size_t Length(int i) const { return msgs_[i].msg_len; }
  const sockaddr_in& Peer(int i) const { return peer_[i]; }
  // The local address the datagram came to (0 when the kernel did not say).
  in_addr_t LocalAddress(int i) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs_[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        return reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr;
    }
    return 0;
  }

  // Adds one datagram to go from the local address `from` to `to`; false
  // when the batch is full.
  bool Add(in_addr_t from, const sockaddr_in& to, const std::uint8_t* p, std::size_t n) {
    if (queued_ == kSize) return false;
    const std::size_t i = queued_++;
    std::memcpy(bytes_[i].data(), p, n);
    iov_[i].iov_len = n;
    peer_[i] = to;
    msgs_[i].msg_hdr.msg_namelen = sizeof to;
    msgs_[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msgs_[i].msg_hdr);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return true;
  }
  // Sends what was added (a datagram the kernel refuses is lost, as on a
  // link).
  void Send(int s) {
    for (std::size_t done = 0; done < queued_;) {
      const int sent = ::sendmmsg(s, msgs_ + done, static_cast<unsigned>(queued_ - done), 0);
      done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    queued_ = 0;
  }

 private:
  std::vector<std::array<std::uint8_t, 65536>> bytes_;
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>, kSize> control_{};
  mmsghdr msgs_[kSize]{};
  iovec iov_[kSize]{};
  sockaddr_in peer_[kSize]{};
  std::size_t queued_ = 0;
};

}  // namespace zelquist::bench
