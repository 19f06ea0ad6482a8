// SPDX-License-Identifier: MIT
// Every fixed text the engine shows, in one place.
#pragma once

namespace zelquist {

// Status-line texts left in szStatus by the reply wait and the request phase.
inline constexpr char kTextDeviceNotResponse[] = "device not response";
inline constexpr char kTextReceiveError[] = "receive error";
inline constexpr char kTextNetworkSendError[] = "Network send error";
// An option acknowledgement with a value or option the request never asked for.
inline constexpr char kTextBadOptionAck[] = "bad option acknowledgement";
inline constexpr char kTextCancelled[] = "Upgrade cancelled";
// A run stopped after the device accepted the request, in reports.
// What the device is told when the image stops being readable while it is
// sent (the transfer then ends short).
inline constexpr char kTextImageUnreadable[] = "image could not be read";
// After a transfer whose request went more than once: the device may still
// open a session for a copy of it, which would empty the image.
inline constexpr char kTextListeningLate[] = "Image sent; waiting in case the device opens another session";
inline constexpr char kTextLateSession[] = "The device opened another session: sending the image again";
inline constexpr char kTextInterrupted[] = "Upgrade interrupted: the device may be left without firmware";
// The window asked for is larger than the socket buffers hold (their
// limit is the system's net.core.wmem_max): the asked size, the one asked
// instead, the block size.
inline constexpr char kWindowCutFormat[] =
    "windowsize %u cut to %u: the socket buffers hold no more blocks of %u bytes (net.core.wmem_max)";
// Two blanks before "retry".
inline constexpr char kRetryFormat[] = "%s  retry %d/%d";

// Message boxes: local failures that the user must acknowledge.
enum class MessageId {
  FileOpenError,
  FileTooLarge,
  OutOfMemory,
  FileReadError,
  ImageEmpty,
  ImagePathTooLong,
  PasswordTooLong,
  SocketError,
  BindError,
  SendtoError,
  InvalidIpAddress,
  StartupFail,
};

// One text per box; -Wswitch names any box left without one.
constexpr const char* MessageTextOf(MessageId id) {
  switch (id) {
    case MessageId::FileOpenError: return "File open error";
    case MessageId::FileTooLarge: return "File too large";
    case MessageId::OutOfMemory: return "Out of memory";
    case MessageId::FileReadError: return "File read error";
    case MessageId::ImageEmpty: return "The image file is empty";
    case MessageId::ImagePathTooLong: return "The image path is too long (at most 255 bytes)";
    case MessageId::PasswordTooLong: return "The password is too long (at most 127 bytes)";
    case MessageId::SocketError: return "Socket error!!";
    case MessageId::BindError: return "Bind error!!";
    case MessageId::SendtoError: return "Sendto error!!";
    case MessageId::InvalidIpAddress: return "Invalid IP Address";
    case MessageId::StartupFail: return "WSAStartup fail";
  }
  return "";
}

}  // namespace zelquist
