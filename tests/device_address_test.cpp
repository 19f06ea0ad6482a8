// SPDX-License-Identifier: MIT
#include "engine/device_address.h"

#include <gtest/gtest.h>

#include <string>

namespace zelquist {
namespace {

// Table-driven check of IsDeviceAddress: each AddressCase row pairs an input string with the
// verdict expected, and the parameterized fixture runs one assertion per row. Accepted rows are
// plain four-part dotted decimal addresses below 224.
struct AddressCase {
  // Null-terminated input passed straight to IsDeviceAddress.
  const char* text;
  bool accepted;
};

class DeviceAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DeviceAddress, OneCheckForDialogAndCommandLine) {
  EXPECT_EQ(IsDeviceAddress(GetParam().text), GetParam().accepted) << '"' << GetParam().text << '"';
}

// Rejected rows cover short or single-number forms, leading-zero or hex parts, surrounding text or
// spaces, empty or extra parts, parts above 255, all-zero, broadcast, and anything from 224 up.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAddress,
    ::testing::Values(AddressCase{"10.0.0.1", true}, AddressCase{"192.168.1.20", true},
                      AddressCase{"223.255.255.254", true},  // the last unicast block
                      // Short forms: a typo would send the password elsewhere.
                      AddressCase{"10.1", false}, AddressCase{"127.1", false}, AddressCase{"1.2.3", false},
                      AddressCase{"167772161", false}, AddressCase{"10.65536", false},
                      AddressCase{"0.0.0.0", false}, AddressCase{"255.255.255.255", false},
                      AddressCase{"224.0.0.0", false},       // the first multicast address
                      AddressCase{"224.0.0.1", false},       // multicast
                      AddressCase{"240.0.0.1", false},       // reserved
                      AddressCase{"192.168.001.010", false}, // octal parts would send elsewhere
                      AddressCase{"010.0.0.1", false}, AddressCase{"0x0a.0.0.1", false},
                      AddressCase{"10.0.0.1 junk", false}, AddressCase{"10.0.0.1 ", false},
                      AddressCase{" 10.0.0.1", false}, AddressCase{"10.0.0.256", false},
                      AddressCase{"10.0.0.1.5", false}, AddressCase{"10..0.1", false},
                      AddressCase{"10.0.0.", false}, AddressCase{"", false}, AddressCase{"abc", false},
                      AddressCase{"10.0.0.1000", false}, AddressCase{"4294967296", false}));

}  // namespace
}  // namespace zelquist
