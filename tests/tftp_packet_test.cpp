// SPDX-License-Identifier: MIT
#include "engine/tftp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelquist {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Composes into a buffer of TFTP_PACKET_SIZE bytes and keeps only the n bytes that
// ComposeWriteRequest reports as written.
Bytes Wrq(const char* file, const char* password) {
  std::uint8_t packet[TFTP_PACKET_SIZE];
  std::size_t n = ComposeWriteRequest(packet, file, password);
  return Bytes(packet, packet + n);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An empty password adds no field. The request is the opcode (2 bytes), the 11-byte name and its
// NUL, and "octet" with its NUL: 2 + 12 + 6 = 20 bytes.
TEST(WriteRequest, PlainRequestWithoutPasswordField) {
  Bytes expected = {0, 2};
  for (auto b : Text("C:\\fw\\a.img")) expected.push_back(b);
  expected.push_back(0);
  for (auto b : Text("octet")) expected.push_back(b);
  expected.push_back(0);
  EXPECT_EQ(Wrq("C:\\fw\\a.img", ""), expected);
  EXPECT_EQ(expected.size(), 20u);
}

// The password follows the mode as one more NUL-ended field: 20 + 6 + 1 = 27 bytes.
TEST(WriteRequest, PasswordIsOneMoreField) {
  Bytes expected = Wrq("C:\\fw\\a.img", "");
  for (auto b : Text("s3cret")) expected.push_back(b);
  expected.push_back(0);
  EXPECT_EQ(Wrq("C:\\fw\\a.img", "s3cret"), expected);
  EXPECT_EQ(expected.size(), 27u);
}

// The 9 fixed bytes are the opcode (2), the name's NUL, "octet" (5) and its NUL; the password's
// NUL adds 1. Inputs longer than 255 and 127 characters are cut to exactly those lengths, so both
// requests match byte for byte.
TEST(WriteRequest, LongestInputsFitAndOverlongOnesAreCut) {
  std::string file(255, 'f'), password(127, 'p');
  EXPECT_EQ(Wrq(file.c_str(), password.c_str()).size(), 9u + 255 + 127 + 1);
  std::string too_long_file(400, 'f'), too_long_password(300, 'p');
  EXPECT_EQ(Wrq(too_long_file.c_str(), too_long_password.c_str()), Wrq(file.c_str(), password.c_str()));
}

TEST(DataHeader, BlockNumberIsTheCounterModulo65536) {
  struct Case {
    std::uint32_t counter;
    Bytes header;
  };
  // The block number is written high byte first, so 256 gives 1 0. 65536 wraps to 0, and 65537
  // wraps to 1.
  const Case cases[] = {
      {1, {0, 3, 0, 1}}, {256, {0, 3, 1, 0}}, {65535, {0, 3, 0xFF, 0xFF}}, {65536, {0, 3, 0, 0}}, {65537, {0, 3, 0, 1}}};
  for (const Case& c : cases) {
    std::uint8_t packet[4];
    ComposeDataHeader(packet, c.counter);
    EXPECT_EQ(Bytes(packet, packet + 4), c.header) << c.counter;
  }
}

TEST(ClassifyReply, ByBothOpcodeBytesWithTextBoundedByWhatArrived) {
  struct Case {
    const char* name;
    Bytes reply;
    bool is_ack;
    std::string text;
  };
  Bytes error = {0, 5, 0, 2};
  for (auto b : Text("Wrong password")) error.push_back(b);
  error.push_back(0);
  Bytes data = {0, 3, 0, 1, 'a', 'b', 0, 'c'};
  Bytes full_no_nul(TFTP_PACKET_SIZE, 'x');
  full_no_nul[1] = 5;
  // Only 0 4 counts as an acknowledgement, even with just two bytes. Any other reply's text starts
  // after the 4 header bytes, so "opcode FF 04" yields "x". When no NUL arrives, the text ends at
  // the received length: 516 - 4 = 512 bytes.
  const Case cases[] = {
      {"ack", {0, 4, 0x12, 0x34}, true, ""},
      {"odd first byte", {1, 4, 0, 0}, false, ""},
      {"opcode FF 04", {0xFF, 4, 0, 1, 'x'}, false, "x"},
      {"two-byte ack", {0, 4}, true, ""},
      {"error", error, false, "Wrong password"},
      {"short error", {0, 5, 0}, false, ""},
      {"one byte", {4}, false, ""},
      {"data packet", data, false, "ab"},
      {"no NUL in 516 bytes", full_no_nul, false, std::string(512, 'x')},
  };
  for (const Case& c : cases) {
    // Only c.reply.size() is passed. In the 516-byte case the buffer holds no NUL at all, so the
    // text's end must come from that length.
    std::uint8_t buffer[TFTP_PACKET_SIZE] = {};
    std::copy(c.reply.begin(), c.reply.end(), buffer);
    ReplyClass r = ClassifyReply(buffer, c.reply.size());
    EXPECT_EQ(r.is_ack, c.is_ack) << c.name;
    if (!r.is_ack) {
      EXPECT_EQ(std::string(r.text, r.text_len), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelquist
