// SPDX-License-Identifier: MIT
#include "device/device_options.h"

#include "zelquist_version.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zelquist::device {

// Printed as it stands for --help; the defaults it names are set in DeviceOptions and
// ParseDeviceOptions, so a changed default must be changed in both places.
const char kDeviceUsageText[] =
    "Usage: zelquist-device [options]\n"
    "A device that takes firmware images over TFTP with a password field,\n"
    "for demos and tests. Each accepted request is answered from a new\n"
    "transfer port; a complete image is stored in the store folder under\n"
    "the last component of the requested name.\n"
    "\n"
    "Options:\n"
    "      --listen=IP:PORT   where requests arrive (default 127.0.0.1:69)\n"
    "      --password=P       the device password; a request without it is refused\n"
    "      --store=DIR        folder for received images (default .); checked at start\n"
    "      --erase-delay=MS   wait before accepting a request, as a flash erase does\n"
    "      --refuse=TEXT      refuse every request with this error text\n"
    "      --silent           never answer\n"
    "      --drop=N[,N...]    lose DATA block N (counted from 1) the first time it comes\n"
    "      --refuse-block=N,TEXT  answer DATA block N (counted from 1) with an\n"
    "                         ERROR of this text, every time it comes\n"
    "      --retransmit=MS    repeat the last ACK after this much silence (default 1000)\n"
    "      --once             exit after one stored image\n"
    "      --store-in-place   as servers that start a session per request: each\n"
    "                         session empties the stored image when it starts and\n"
    "                         writes it in place; a repeated request gets a session\n"
    "                         of its own once the one before has ended\n"
    "      --options          take the blksize, windowsize, tsize and timeout options\n"
    "                         of a request (RFC 2348, 7440, 2349); without it they\n"
    "                         are ignored\n"
    "      --capacity=BYTES   the most its flash holds: a larger image told in the\n"
    "                         request (tsize) is refused before the erase, and a\n"
    "                         block beyond it, with ERROR 3 \"Disk full\"\n"
    "      --tcp-port=P       accept TCP connections on port P (a service that\n"
    "                         shows the device is up) and keep them open\n"
    "      --tcp-hangup       close each TCP connection at once instead\n"
    "      --reboot=SECONDS   after each whole image, close every port for\n"
    "                         SECONDS (0.25 say), reset the open TCP\n"
    "                         connections, then open the ports again\n"
    "  -q, --quiet            only the ready line and errors\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and exit\n";

std::string DeviceVersionLine() {
  return std::string("zelquist-device ") + kVersion;
}

namespace {

// Codes for options with no short letter start at 256, above any byte a short option can return,
// so the switch and Spelled can tell them apart from 'q', 'h', 'V' and ':'.
enum LongOnly : int { kListen = 256, kPassword, kStore, kEraseDelay, kRefuse, kSilent, kDrop, kRetransmit, kOnce,
                       kTcpPort, kTcpHangup, kReboot, kOptions, kStoreInPlace, kRefuseBlock, kCapacity };

// The all-zero entry ends the table; --quiet, --help and --version return the same codes as -q, -h
// and -V, so both spellings share one case.
constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"password", required_argument, nullptr, kPassword},
    {"store", required_argument, nullptr, kStore},
    {"erase-delay", required_argument, nullptr, kEraseDelay},
    {"refuse", required_argument, nullptr, kRefuse},
    {"silent", no_argument, nullptr, kSilent},
    {"drop", required_argument, nullptr, kDrop},
    {"refuse-block", required_argument, nullptr, kRefuseBlock},
    {"capacity", required_argument, nullptr, kCapacity},
    {"retransmit", required_argument, nullptr, kRetransmit},
    {"once", no_argument, nullptr, kOnce},
    {"options", no_argument, nullptr, kOptions},
    {"store-in-place", no_argument, nullptr, kStoreInPlace},
    {"tcp-port", required_argument, nullptr, kTcpPort},
    {"tcp-hangup", no_argument, nullptr, kTcpHangup},
    {"reboot", required_argument, nullptr, kReboot},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// True only when strtol took the whole non-empty text, did not overflow (errno) and landed in
// [min, max]; strtol still lets a leading sign or spaces through, so "+5" passes.
bool ParseInt(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && !errno && *end == '\0' && out >= min && out <= max;
}

// Seconds with up to three decimals ("2", "0.25"), as milliseconds.
bool ParseMilliseconds(const std::string& text, long max_seconds, long& out) {
  // Splits at the first point: "0.25" gives the whole part "0" and the fraction "25", and without
  // a point the fraction is empty.
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  long seconds = 0;
  // The whole part must be digits only, so "+2" or " 2", which strtol accepts, are refused, and so
  // is an empty whole part as in ".5".
  if (!ParseInt(whole, 0, max_seconds, seconds) || whole.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (point != std::string::npos &&
      (fraction.empty() || fraction.size() > 3 || fraction.find_first_not_of("0123456789") != std::string::npos))
    return false;
  // The fraction is padded on the right to three digits: "25" becomes "250", so 0.25 s is 250 ms,
  // and "2" is 2000 ms.
  out = seconds * 1000 + (fraction.empty() ? 0 : std::stol((fraction + "00").substr(0, 3)));
  // The whole part alone may equal max_seconds, so "3600.5" gets past it and is refused here,
  // since 3600500 > 3600000.
  return out <= max_seconds * 1000;
}

// Splits at the last colon; without one the port stays 69. inet_pton takes only a dotted IPv4
// address, so a host name is refused.
bool ParseListen(const std::string& text, sockaddr_in& out) {
  const std::size_t colon = text.rfind(':');
  long port = 69;
  std::string ip = text;
  if (colon != std::string::npos) {
    ip = text.substr(0, colon);
    if (!ParseInt(text.substr(colon + 1), 1, 65535, port)) return false;
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Each comma-separated item must be a number from 1 to 2147483647, so "3,,5" fails at its empty
// item; an empty value fails too, and repeated --drop options add to one set.
bool ParseDrop(const std::string& text, std::set<unsigned>& out) {
  std::stringstream list(text);
  long n = 0;
  bool any = false;
  for (std::string item; std::getline(list, item, ',');) {
    if (!ParseInt(item, 1, 0x7FFFFFFF, n)) return false;
    out.insert(static_cast<unsigned>(n));
    any = true;
  }
  return any;
}

// Short codes print as "-q"; long ones are read back from argv[optind - 1] and cut at '=', so
// "--drop=x" is shown as "--drop".
std::string Spelled(int code, char** argv) {
  if (code > 0 && code < 256) return std::string("-") + static_cast<char>(code);
  const std::string spelled = argv[optind - 1];
  return spelled.substr(0, spelled.find('='));  // the option, not its value
}

}  // namespace

// stat follows links, so a link to a folder passes; access then needs write and search rights,
// checked with the real ids. The reason from the first step that fails is returned.
std::string StoreProblem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

// Each value is checked as it comes, and the first bad one ends parsing with error set; a repeated
// option overrides the earlier one, except --drop, whose numbers add up.
std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, std::string& error) {
  DeviceOptions o;
  ParseListen("127.0.0.1:69", o.listen);
  long n = 0;
  // Setting optind to 0 makes glibc's getopt_long start over, so parsing can run again in one
  // process; opterr 0 keeps getopt silent, since error reports the problem instead.
  optind = 0;
  opterr = 0;
  // The leading ':' makes a missing value return ':' instead of '?', so the two failures get
  // different messages.
  for (int code; (code = ::getopt_long(argc, argv, ":qhV", kLongOptions, nullptr)) != -1;) {
    const std::string value = optarg ? optarg : "";
    // Builds messages such as "--erase-delay needs milliseconds" and passes ok through, so each
    // case returns nullopt when it is false.
    auto need = [&](bool ok, const char* what) {
      if (!ok) error = Spelled(code, argv) + " needs " + what;
      return ok;
    };
    switch (code) {
      // --help and --version return at once, so options after them are not checked.
      case 'h': o.help = true; return o;
      case 'V': o.version = true; return o;
      case 'q': o.quiet = true; break;
      case kSilent: o.silent = true; break;
      case kOnce: o.once = true; break;
      case kOptions: o.options = true; break;
      case kStoreInPlace: o.store_in_place = true; break;
      case kListen:
        if (!need(ParseListen(value, o.listen), "IP:PORT")) return std::nullopt;
        break;
      case kPassword: o.password = value; break;
      case kStore: o.store = value; break;
      case kRefuse: o.refuse = value; break;
      case kEraseDelay:
        if (!need(ParseInt(value, 0, 600000, n), "milliseconds")) return std::nullopt;
        o.erase_delay_ms = static_cast<int>(n);
        break;
      case kRetransmit:
        if (!need(ParseInt(value, 1, 600000, n), "milliseconds")) return std::nullopt;
        o.retransmit_ms = static_cast<int>(n);
        break;
      case kTcpPort:
        if (!need(ParseInt(value, 1, 65535, n), "a port from 1 to 65535")) return std::nullopt;
        o.tcp_port = static_cast<int>(n);
        break;
      case kTcpHangup: o.tcp_hangup = true; break;
      case kReboot:
        if (!need(ParseMilliseconds(value, 3600, n), "seconds, with up to three decimals")) return std::nullopt;
        o.reboot_ms = static_cast<int>(n);
        break;
      case kRefuseBlock: {
        const std::size_t comma = value.find(',');
        // The number is split at the first comma, so the text may hold commas: "3,flash, failed"
        // refuses block 3 with "flash, failed".
        if (!need(comma != std::string::npos && ParseInt(value.substr(0, comma), 1, 0x7FFFFFFF, n), "N,TEXT"))
          return std::nullopt;
        o.refuse_block = static_cast<unsigned>(n);
        o.refuse_block_text = value.substr(comma + 1);
        break;
      }
      case kCapacity:
        // Zero is accepted: any told size above zero and any block that carries data is then
        // refused.
        if (!need(ParseInt(value, 0, 0x7FFFFFFF, n), "bytes")) return std::nullopt;
        o.capacity = n;
        break;
      case kDrop:
        if (!need(ParseDrop(value, o.drop), "block numbers")) return std::nullopt;
        break;
      case ':': error = "option " + Spelled(optopt, argv) + " needs a value"; return std::nullopt;
      default: error = "unknown or ambiguous option " + Spelled(optopt, argv); return std::nullopt;
    }
  }
  // No positional arguments are taken; getopt_long by default moves them after the options, so
  // optind points at the first of them.
  if (optind < argc) {
    error = std::string("unexpected argument ") + argv[optind];
    return std::nullopt;
  }
  return o;
}

}  // namespace zelquist::device
