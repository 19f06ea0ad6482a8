// SPDX-License-Identifier: MIT
// Uploads one image file to a TFTP server with the engine's two phases, as
// an upgrade does, and exits 0 only when every block was acknowledged.
//   upload_image [--no-adaptive] SERVER_IP IMAGE
// --no-adaptive: one send per 5-second try in the data phase.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/retransmit_policy.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/udp_socket.h"
#include "engine/upgrade_worker.h"

using namespace zelquist;

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--no-adaptive] SERVER_IP IMAGE\n", program);
  return 2;
}

int main(int argc, char** argv) {
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--no-adaptive") == 0)
      SetAdaptiveRetransmit(false);
    else
      return Usage(argv[0]);
  }
  if (argc - arg != 2) return Usage(argv[0]);
  const char* server_ip = argv[arg];
  const char* image_path = argv[arg + 1];
  // Read whole in one call, as an upgrade does.
  int fd = ::open(image_path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(st.st_size));
  if (::read(fd, image.data(), image.size()) != st.st_size) return 1;
  ::close(fd);
  sockaddr_in peer{};
  const net::SOCKET s = OpenTftpSocket(server_ip, TFTP_PORT, peer);  // as the worker opens it
  if (s == net::INVALID_SOCKET) return 1;
  const int ok = SendWriteRequest(s, peer, image_path) &&
           SendImage(s, peer, static_cast<std::int32_t>(image.size()), image.data());
  net::closesocket(s);
  return ok ? 0 : 1;
}
