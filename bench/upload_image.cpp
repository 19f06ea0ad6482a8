// Uploads one image file to a TFTP server with the engine's two phases, as
// an upgrade does, and exits 0 only when every block was acknowledged.
#include <arpa/inet.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/udp_socket.h"

using namespace zelquist;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVER_IP IMAGE\n", argv[0]);
    return 2;
  }
  // Read whole in one call, as an upgrade does.
  int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(st.st_size));
  if (::read(fd, image.data(), image.size()) != st.st_size) return 1;
  ::close(fd);
  net::SOCKET s = net::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(TFTP_PORT);
  peer.sin_addr.s_addr = inet_addr(argv[1]);
  if (s == net::INVALID_SOCKET || net::bind(s, local) != 0) return 1;
  int ok = SendWriteRequest(s, peer, argv[2]) &&
           SendImage(s, peer, static_cast<std::int32_t>(image.size()), image.data());
  net::closesocket(s);
  return ok ? 0 : 1;
}
