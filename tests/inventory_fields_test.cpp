// SPDX-License-Identifier: MIT
// The fields of an exported device list: which delimiter a header line
// has, and an interface's address with its prefix.
#include <gtest/gtest.h>

#include <string>

#include "cli/rollout/address_prefix.h"
#include "cli/rollout/csv_record.h"

namespace zelquist::cli {
namespace {

TEST(InventoryFields, DelimiterFromTheHeaderLine) {
  struct Case {
    const char* header;
    char delimiter;
  };
  const Case cases[] = {
      {"Name,Status,Primary IPv4", ','},
      {"Name;IP Address;Comments", ';'},
      {"Name\tIP", '\t'},
      {"address", ','},                            // one column: the default
      {"\"Name, full\";\"IP, v4\";Site", ';'},     // commas inside quotes do not count
      {"\"a;b;c\",\"d;e\",f", ','},
      {"Name;Site,Rack", ','},                     // a tie: the comma
      {"\"Name\"\"s; x\";IP", ';'},                // a doubled quote stays inside
  };
  for (const Case& c : cases) EXPECT_EQ(DetectCsvDelimiter(c.header), c.delimiter) << c.header;
}

TEST(InventoryFields, AddressPrefix) {
  struct Case {
    std::string value;
    const char* address;  // nullptr: refused
    const char* says = "";
  };
  const Case cases[] = {
      {"10.10.2.11/24", "10.10.2.11"},
      {"10.10.2.11", "10.10.2.11"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"192.0.2.6/31", "192.0.2.6"},  // /31: both are hosts' addresses
      {"192.0.2.7/31", "192.0.2.7"},
      {"192.0.2.5/30", "192.0.2.5"},
      {"192.0.2.4/30", nullptr, "the network's own address"},
      {"192.0.2.7/30", nullptr, "the network's broadcast address"},
      {"10.255.255.255/8", nullptr, "broadcast"},
      {"10.0.0.1/0", "10.0.0.1"},
      {"10.0.0.1/33", nullptr, "a bad prefix length"},
      {"10.0.0.1/", nullptr, "a bad prefix length"},
      {"10.0.0.1/x", nullptr, "a bad prefix length"},
      {"10.0.0.1/-1", nullptr, "a bad prefix length"},
      {"10.0.0.1/024", nullptr, "a bad prefix length"},
      {"10.0.0.1/24/24", nullptr, "a bad prefix length"},
      {"10.1/8", nullptr, "Invalid IP Address"},
      {"sw-1/24", nullptr, "Invalid IP Address"},
  };
  for (const Case& c : cases) {
    std::string value = c.value, why;
    const bool kept = DropAddressPrefix(value, why);
    EXPECT_EQ(kept, c.address != nullptr) << c.value << ": " << why;
    if (c.address) EXPECT_EQ(value, c.address) << c.value;
    else EXPECT_NE(why.find(c.says), std::string::npos) << c.value << ": " << why;
  }
}

}  // namespace
}  // namespace zelquist::cli
