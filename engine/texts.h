// Every fixed text the engine shows, in one place.
#pragma once

namespace zelquist {

// Status-line texts left in szStatus by the reply wait and the request phase.
inline constexpr char TEXT_DEVICE_NOT_RESPONSE[] = "device not response";
inline constexpr char TEXT_RECEIVE_ERROR[] = "receive error";
inline constexpr char TEXT_NETWORK_SEND_ERROR[] = "Network send error";
inline constexpr char TEXT_CANCELLED[] = "Upgrade cancelled";
// Two blanks before "retry".
inline constexpr char RETRY_FORMAT[] = "%s  retry %d/%d";

// Message boxes: local failures that the user must acknowledge.
enum class MessageId {
  FileOpenError,
  FileTooLarge,
  OutOfMemory,
  FileReadError,
  SocketError,
  BindError,
  SendtoError,
  InvalidIpAddress,
  StartupFail,
};

struct MessageText {
  MessageId id;
  const char* text;
};

inline constexpr MessageText MESSAGE_TEXTS[] = {
    {MessageId::FileOpenError, "File open error"},
    {MessageId::FileTooLarge, "File too large"},
    {MessageId::OutOfMemory, "Out of memory"},
    {MessageId::FileReadError, "File read error"},
    {MessageId::SocketError, "Socket error!!"},
    {MessageId::BindError, "Bind error!!"},
    {MessageId::SendtoError, "Sendto error!!"},
    {MessageId::InvalidIpAddress, "Invalid IP Address"},
    {MessageId::StartupFail, "WSAStartup fail"},
};

constexpr const char* MessageTextOf(MessageId id) {
  for (const MessageText& m : MESSAGE_TEXTS)
    if (m.id == id) return m.text;
  return "";
}

}  // namespace zelquist
