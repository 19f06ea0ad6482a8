// SPDX-License-Identifier: MIT
#include "cli/cli_options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/transfer_options.h"
#include "journal/image_digest.h"
#include "journal/image_version.h"
#include "journal/journal_time.h"
#include "zelquist_version.h"
#include "cli/output.h"

namespace zelquist::cli {

// The text --help shows; the hidden options --password, --fleet-child and --as-device, which
// kLongOptions still accepts, are not listed in it.
const char kUsageText[] =
    "Usage: zelquist-cli [options] DEVICE IMAGE\n"
    "       zelquist-cli [options] --hosts FILE IMAGE\n"
    "       zelquist-cli --history [N|all] [--device D] [--sha256 HEX] [--since DATE]\n"
    "                    [--result RESULT] [--json]\n"
    "Writes the firmware image IMAGE over TFTP to DEVICE (a four-part IPv4\n"
    "address such as 192.0.2.10, or a host name resolved to IPv4 once, before\n"
    "anything is sent), or to every device listed in FILE, and keeps a journal\n"
    "of every attempt.\n"
    "\n"
    "The device password is asked for on the terminal (without echo), read from\n"
    "standard input when that is no terminal, or read from the first line of a\n"
    "file that other users cannot use; never from the command line.\n"
    "\n"
    "Options:\n"
    "      --password-file=F  read the password from the first line of F\n"
    "      --tries=N          tries per packet for this run (default: the stored\n"
    "                         count, 3)\n"
    "      --save             after a success, store the address, the image's\n"
    "                         absolute path and the stored try count\n"
    "      --sha256=HEX       refuse, before anything is sent, an image whose\n"
    "                         SHA-256 differs\n"
    "      --no-adaptive      this run: one send per try and a plain 5-second\n"
    "                         wait, no re-send on a measured time-out\n"
    "      --blksize=N        ask the device for blocks of N bytes (8 to 65464;\n"
    "                         RFC 2348); one that ignores it gets 512\n"
    "      --windowsize=W     ask the device to take W blocks per acknowledgement\n"
    "                         (1 to 65535; RFC 7440); one that ignores it gets 1\n"
    "      --tsize            tell the device the image's size in the request\n"
    "                         (RFC 2349), so that it can refuse an image that\n"
    "                         does not fit before it erases anything\n"
    "      --timeout=SECONDS  ask the device to re-send after SECONDS of silence\n"
    "                         (1 to 255; RFC 2349)\n"
    "      --hosts=FILE       upgrade every device in FILE (- for standard input):\n"
    "                         one address or name a line, blank lines and\n"
    "                         # comments ignored; password-file=PATH after a\n"
    "                         device gives it a password of its own\n"
    "      --hosts-format=F   lines, or csv (a header line with a column\n"
    "                         address, ip, ip address, primary ipv4 or name,\n"
    "                         optionally password_file); default: csv for a\n"
    "                         name ending in .csv\n"
    "      --password-dir=DIR the password files FILE names must be inside DIR\n"
    "                         (default: FILE's own folder, the working folder\n"
    "                         for -): no absolute path, no .., no link out;\n"
    "                         owned by you, no access for group or others\n"
    "      --address-column=NAME\n"
    "                         CSV: the column that holds the address (an\n"
    "                         address/prefix loses its prefix)\n"
    "      --csv-delimiter=C  CSV: , ; or tab (default: the one that splits the\n"
    "                         header line into the most columns)\n"
    "  -j, --jobs=N           with --hosts: devices upgraded at once (at most 1024,\n"
    "                         fewer when open files are limited); by default 32\n"
    "                         per CPU core at first, more each second while the\n"
    "                         cores have room, up to 1024 (fewer when memory is\n"
    "                         short)\n"
    "      --max-failures=N   with --hosts: once N devices failed, start no more;\n"
    "                         at most N at once until some are upgraded, each\n"
    "                         one upgraded letting two more start\n"
    "      --canary=K         with --hosts: the first K devices go first; the\n"
    "                         others start when every one of them succeeded\n"
    "      --retry-refused    send a refused write request again, up to the tries\n"
    "                         (by default one refusal ends the attempt: a wrong\n"
    "                         password is not tried again on devices that lock\n"
    "                         an account after failed logins)\n"
    "      --skip-upgraded    leave a device whose newest journal entry that\n"
    "                         reached it (by its address) is an upgrade with\n"
    "                         this image's SHA-256; an unreadable journal line\n"
    "                         that may be about a device stops the run\n"
    "      --allow-rollback   send an image even when the journal shows it would\n"
    "                         take the device back: older (by --image-version)\n"
    "                         than the image last written whole to it, or,\n"
    "                         without versions, written there before that one\n"
    "      --image-version=V  the image's version (Debian's ordering: 2.5,\n"
    "                         2.10, 1:2.5~rc1-2), kept in the journal; the\n"
    "                         rollback check then refuses only an older one\n"
    "      --dry-run          check everything up to the first datagram, report\n"
    "                         what would be done, send nothing\n"
    "      --max-time=SECONDS end one device's attempt after SECONDS (exit 10)\n"
    "      --wait-back=SECONDS after the upload, wait until the device went away\n"
    "                         and accepts TCP connections again (exit 9 if it\n"
    "                         is not back or provably never restarted)\n"
    "      --probe-port=P     the TCP port --wait-back tries (default 22)\n"
    "      --progress=WHEN    auto (a bar on a terminal, no percentages\n"
    "                         elsewhere), bar or none\n"
    "      --json             results as JSON Lines (schema 2) on standard output\n"
    "      --journal=PATH     the journal to add to and to read (--history)\n"
    "      --journal-create   with --skip-upgraded: start a --journal that does\n"
    "                         not exist yet (otherwise an error)\n"
    "      --history[=N|all]  show the last N upgrade attempts (default 20; skips\n"
    "                         only with all, --json or --result skipped);\n"
    "                         --device D, --sha256 HEX, --since DATE (UTC\n"
    "                         YYYY-MM-DD[THH:MM[:SS]], today, yesterday or\n"
    "                         N days ago) and --result RESULT select some\n"
    "  -q, --quiet            only the final verdict and errors (with --hosts\n"
    "                         no table: failures and the exit status)\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Results go to standard output; progress, status and errors to standard\n"
    "error. Every attempt is added to $XDG_STATE_HOME/zelquist/journal.jsonl\n"
    "(default ~/.local/state/zelquist/) or to --journal.\n"
    "\n"
    "Exit status: 0 upgraded, skipped or a dry run; 1 usage error; 2 invalid\n"
    "address, a name that does not resolve or resolves to several addresses;\n"
    "3 local file error, SHA-256 mismatch, or a journal --skip-upgraded or\n"
    "--history cannot read; 4 the device refused; 5 transfer failed; 6 local network error;\n"
    "7 with --hosts: at least one device not upgraded; 8 the device never\n"
    "answered; 9 --wait-back: the device did not come back; 10 --max-time\n"
    "reached; 11 a rollback refused (--allow-rollback); 129, 130, 143 stopped\n"
    "by SIGHUP, SIGINT, SIGTERM.\n";

// Joins kProgramName and kVersion with one space between them.
std::string VersionLine() {
  return std::string(kProgramName) + " " + kVersion;
}

namespace {

// Codes for options with no short letter start at 256, so none equals a value getopt_long returns
// for a short option, ':' or '?'; Spelled relies on codes 1 to 255 being short letters.
enum LongOnly : int {
  kPasswordFile = 256,
  kTries,
  kSave,
  kSha256,
  kHosts,
  kJson,
  kHistory,
  kPassword,
  kFleetChild,
  kNoAdaptive,
  kProgress,
  kMaxTime,
  kDevice,
  kJournal,
  kSkipUpgraded,
  kDryRun,
  kMaxFailures,
  kCanary,
  kWaitBack,
  kProbePort,
  kAsDevice,
  kHostsFormat,
  kAllowRollback,
  kSince,
  kResult,
  kJournalCreate,
  kRetryRefused,
  kBlksize,
  kWindowsize,
  kTsize,
  kTimeout,
  kImageVersion,
  kPasswordDir,
  kAddressColumn,
  kCsvDelimiter,
};

// With a null flag pointer getopt_long returns each entry's val, a LongOnly code or a short
// letter, so --jobs and -j reach the same case. The all-zero entry ends the table. --password is
// accepted only to be refused with a reason.
constexpr option kLongOptions[] = {
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"tries", required_argument, nullptr, kTries},
    {"save", no_argument, nullptr, kSave},
    {"no-adaptive", no_argument, nullptr, kNoAdaptive},
    {"sha256", required_argument, nullptr, kSha256},
    {"hosts", required_argument, nullptr, kHosts},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, kJson},
    {"history", optional_argument, nullptr, kHistory},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"password", required_argument, nullptr, kPassword},
    {"fleet-child", no_argument, nullptr, kFleetChild},
    {"progress", required_argument, nullptr, kProgress},
    {"max-time", required_argument, nullptr, kMaxTime},
    {"device", required_argument, nullptr, kDevice},
    {"journal", required_argument, nullptr, kJournal},
    {"skip-upgraded", no_argument, nullptr, kSkipUpgraded},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"max-failures", required_argument, nullptr, kMaxFailures},
    {"canary", required_argument, nullptr, kCanary},
    {"wait-back", required_argument, nullptr, kWaitBack},
    {"probe-port", required_argument, nullptr, kProbePort},
    {"as-device", required_argument, nullptr, kAsDevice},
    {"hosts-format", required_argument, nullptr, kHostsFormat},
    {"allow-rollback", no_argument, nullptr, kAllowRollback},
    {"since", required_argument, nullptr, kSince},
    {"result", required_argument, nullptr, kResult},
    {"journal-create", no_argument, nullptr, kJournalCreate},
    {"retry-refused", no_argument, nullptr, kRetryRefused},
    {"blksize", required_argument, nullptr, kBlksize},
    {"windowsize", required_argument, nullptr, kWindowsize},
    {"tsize", no_argument, nullptr, kTsize},
    {"timeout", required_argument, nullptr, kTimeout},
    {"image-version", required_argument, nullptr, kImageVersion},
    {"password-dir", required_argument, nullptr, kPasswordDir},
    {"address-column", required_argument, nullptr, kAddressColumn},
    {"csv-delimiter", required_argument, nullptr, kCsvDelimiter},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long return ':' for a missing value instead of '?', so the loop can
// tell "needs a value" apart from an unknown option; only -j takes a value.
constexpr char kShortOptions[] = ":j:qhV";

// Accepts text only when it is all decimal digits (one leading '-' allowed when min is negative),
// fits a long and lies in min..max. "22" for 1..65535 gives 22; "0" for --jobs fails the range;
// "-3" for --jobs fails the digit check because min is 1; "99999999999999999999" overflows. out is
// written even when false is returned, so callers read it only after true.
bool ParseNumber(const char* text, long min, long max, long& out) {
  // Digits only (a minus first where negatives are allowed): strtol would
  // also take " 22" and "+22".
  const char* digits = min < 0 && *text == '-' ? text + 1 : text;
  // An empty string or a lone "-" leaves no digits and is refused here.
  if (*digits == '\0' || std::string_view(digits).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // strtol sets errno only on error, so it is cleared first to make an overflow visible.
  errno = 0;
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  // After the digit check end always reaches the terminator; errno and the range test decide the
  // rest.
  return !errno && end != text && *end == '\0' && out >= min && out <= max;
}

struct ProgressName {
  const char* name;
  ProgressMode mode;
};
// The three --progress spellings, matched exactly by Named.
constexpr ProgressName kProgressNames[] = {
    {"auto", ProgressMode::Auto}, {"bar", ProgressMode::Bar}, {"none", ProgressMode::None}};

struct HostsFormatName {
  const char* name;
  HostsFormat format;
};
constexpr HostsFormatName kHostsFormatNames[] = {{"lines", HostsFormat::Lines}, {"csv", HostsFormat::Csv}};

struct DelimiterName {
  const char* name;
  char delimiter;
};
// Tab may be written as the word, as a backslash followed by t, or as a literal tab character.
constexpr DelimiterName kDelimiterNames[] = {{",", ','}, {";", ';'}, {"tab", '\t'}, {"\\t", '\t'}, {"\t", '\t'}};

// The entry of a table of names (name, value) that text names; nullptr
// when none does.
template <typename Entry, std::size_t N>
const Entry* Named(const Entry (&table)[N], const char* text) {
  // A linear, case-sensitive search for an exact match; the first matching entry wins.
  const Entry* found = std::find_if(std::begin(table), std::end(table),
                                    [&](const Entry& e) { return std::string_view(text) == e.name; });
  return found == std::end(table) ? nullptr : found;
}

// The results a journal entry may have, for --result.
constexpr const char* kResults[] = {"upgraded", "failed", "cancelled", "skipped", "would_upgrade", "not_started"};

// Only recognises a separate --history count; an overlong number passes here and is refused later
// by ParseNumber.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The option as the user wrote it, for messages.
std::string Spelled(int code, char** argv) {
  // Short options come back as their letter: 'j' gives "-j". Long ones are read back from
  // argv[optind - 1], the argument getopt_long just consumed, and cut at '=', so "--tries=abc"
  // gives "--tries" and an ambiguous "--h" stays "--h".
  if (code > 0 && code < 256) return std::string("-") + static_cast<char>(code);
  const std::string spelled = argv[optind - 1];
  return spelled.substr(0, spelled.find('='));  // the option, not its value
}

}  // namespace

// Options are read in one pass into o; checks that depend on other options, and the choice of
// mode, come after the loop, once all are known. Each failure assigns error and returns
// std::nullopt through the comma operator, so the first error found ends the parse.
std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error) {
  CliOptions o;
  // The history flag and its count are held until the loop ends, because the count may still
  // arrive as a positional argument.
  bool history = false, jobs_given = false;
  std::optional<std::string> history_count;
  // n receives every ParseNumber result and is read only right after a successful call.
  long n = 0;
  // With glibc, 0 rather than 1 also resets getopt's internal state, so a parse after an earlier
  // one starts again from argv[1].
  optind = 0;  // a fresh parse
  // getopt_long then prints nothing itself; every problem reaches the caller only through error.
  opterr = 0;  // our own messages
  for (int code; (code = ::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (code) {
      case kPasswordFile: o.password_file = optarg; break;
      case kTries:
        // Any 32-bit whole number is taken here, zero and negatives included.
        if (!ParseNumber(optarg, INT32_MIN, INT32_MAX, n)) return error = "--tries needs a whole number", std::nullopt;
        o.tries = static_cast<std::int32_t>(n);
        break;
      case kSave: o.save = true; break;
      case kNoAdaptive: o.no_adaptive = true; break;
      case kSha256:
        // The form is checked before the value goes through LowerHex and is stored.
        if (!journal::IsSha256Hex(optarg)) return error = "--sha256 needs 64 hex digits", std::nullopt;
        o.sha256 = journal::LowerHex(optarg);
        break;
      case kHosts:
        // An empty name is refused; "-" is kept here like any other name.
        if (!*optarg) return error = "--hosts needs a file name (- for standard input)", std::nullopt;
        o.hosts_file = optarg;
        break;
      case 'j':
        if (!ParseNumber(optarg, 1, 1024, n)) return error = "--jobs needs a number from 1 to 1024", std::nullopt;
        o.jobs = static_cast<int>(n);
        // Recorded separately because o.jobs stays 0 when the option is absent, and the
        // single-device check must tell the two cases apart.
        jobs_given = true;
        break;
      case kJson: o.json = true; break;
      case kHistory:
        // An optional_argument sets optarg only for the attached form --history=N; --history N
        // leaves N among the positional arguments, picked up after the loop.
        history = true;
        if (optarg) history_count = optarg;
        break;
      case 'q': o.quiet = true; break;
      // Help and version return at once, so later options and arguments are neither parsed nor
      // checked: "-h --bogus" still shows help.
      case 'h': o.mode = CliMode::Help; return o;
      case 'V': o.mode = CliMode::Version; return o;
      case kPassword:
        // Refused whatever the value, as soon as it is reached.
        return error = "the password is never taken from the command line (others can read it there); "
                       "use --password-file or standard input",
               std::nullopt;
      case kFleetChild: o.fleet_child = true; break;
      case kProgress: {
        const ProgressName* name = Named(kProgressNames, optarg);
        if (!name) return error = "--progress needs auto, bar or none", std::nullopt;
        o.progress = name->mode;
        break;
      }
      case kMaxTime:
        if (!ParseNumber(optarg, 1, 86400, n)) return error = "--max-time needs seconds from 1 to 86400", std::nullopt;
        o.max_time = static_cast<int>(n);
        break;
      case kBlksize:
        if (!ParseNumber(optarg, 8, 65464, n)) return error = "--blksize needs a number from 8 to 65464", std::nullopt;
        o.blksize = static_cast<std::uint32_t>(n);
        break;
      case kWindowsize:
        if (!ParseNumber(optarg, 1, 65535, n)) return error = "--windowsize needs a number from 1 to 65535", std::nullopt;
        o.windowsize = static_cast<std::uint32_t>(n);
        break;
      case kTsize: o.tsize = true; break;
      case kTimeout:
        if (!ParseNumber(optarg, kMinTimeout, kMaxTimeout, n))
          return error = "--timeout needs seconds from 1 to 255", std::nullopt;
        o.timeout = static_cast<std::uint32_t>(n);
        break;
      // Stored even without --history; the check after the loop refuses it outside history mode.
      case kDevice: o.history_device = optarg; break;
      case kAsDevice: o.as_device = optarg; break;
      case kSkipUpgraded: o.skip_upgraded = true; break;
      case kDryRun: o.dry_run = true; break;
      case kJournalCreate: o.journal_create = true; break;
      case kRetryRefused: o.retry_refused = true; break;
      case kMaxFailures:
        if (!ParseNumber(optarg, 1, INT_MAX, n)) return error = "--max-failures needs a number of 1 or more", std::nullopt;
        o.max_failures = static_cast<int>(n);
        break;
      case kCanary:
        if (!ParseNumber(optarg, 1, INT_MAX, n)) return error = "--canary needs a number of 1 or more", std::nullopt;
        o.canary = static_cast<int>(n);
        break;
      case kWaitBack:
        if (!ParseNumber(optarg, 1, 86400, n)) return error = "--wait-back needs seconds from 1 to 86400", std::nullopt;
        o.wait_back = static_cast<int>(n);
        break;
      case kProbePort:
        if (!ParseNumber(optarg, 1, 65535, n)) return error = "--probe-port needs a port from 1 to 65535", std::nullopt;
        o.probe_port = static_cast<int>(n);
        break;
      case kHostsFormat: {
        const HostsFormatName* name = Named(kHostsFormatNames, optarg);
        if (!name) return error = "--hosts-format needs lines or csv", std::nullopt;
        o.hosts_format = name->format;
        break;
      }
      case kPasswordDir:
        if (!*optarg) return error = "--password-dir needs a folder", std::nullopt;
        o.password_dir = optarg;
        break;
      case kAddressColumn:
        // A heading made only of spaces and tabs is refused; any other text, leading blanks
        // included, is stored unchanged.
        if (std::string_view(optarg).find_first_not_of(" \t") == std::string_view::npos)
          return error = "--address-column needs a column's heading", std::nullopt;
        o.address_column = optarg;
        break;
      case kCsvDelimiter: {
        const DelimiterName* name = Named(kDelimiterNames, optarg);
        if (!name) return error = "--csv-delimiter needs , ; or tab", std::nullopt;
        o.csv_delimiter = name->delimiter;
        break;
      }
      case kAllowRollback: o.allow_rollback = true; break;
      case kImageVersion:
        // ImageVersionProblem returns an empty text for an acceptable version and otherwise the
        // reason, which is appended to the message.
        if (const std::string why = journal::ImageVersionProblem(optarg); !why.empty())
          return error = "--image-version needs a version such as 2.5 or 1:2.5~rc1-2: " + why, std::nullopt;
        o.image_version = optarg;
        break;
      case kSince:
        // Relative forms such as today, yesterday or N days ago are resolved against the clock at
        // parse time; an empty result means the text matched no accepted form.
        o.history_since = journal::SinceTime(optarg, std::chrono::system_clock::now());
        if (!o.history_since) return error = std::string("--since needs ") + journal::kSinceForms, std::nullopt;
        break;
      case kResult:
        // Only an exact, case-sensitive match with one of kResults is accepted.
        if (std::find_if(std::begin(kResults), std::end(kResults),
                         [](const char* r) { return std::string_view(optarg) == r; }) == std::end(kResults))
          return error = "--result needs upgraded, failed, cancelled, skipped, would_upgrade or not_started",
                 std::nullopt;
        o.history_result = optarg;
        break;
      case kJournal:
        if (!*optarg) return error = "--journal needs a path", std::nullopt;
        o.journal = optarg;
        break;
      // Reached for -j or a long option that requires a value and has none, such as a trailing
      // --tries.
      case ':': return error = "option " + Spelled(optopt, argv) + " needs a value", std::nullopt;
      default:
        // getopt says "--json=1" no more precisely than an unknown option.
        if (optopt != 0 && std::string(argv[optind - 1]).find('=') != std::string::npos)
          return error = "option " + Spelled(optopt, argv) + " takes no value", std::nullopt;
        return error = "unknown or ambiguous option " + Spelled(optopt, argv), std::nullopt;
    }
  }
  // By default GNU getopt_long moves operands after the options it parses, so everything from
  // optind on is an operand, wherever it was written.
  std::vector<std::string> positional(argv + optind, argv + argc);

  if (history) {
    // --history N, as well as --history=N.
    if (!history_count && positional.size() == 1 && (IsNumber(positional[0]) || positional[0] == "all")) {
      history_count = positional[0];
      positional.clear();
    }
    // --hosts is refused here, but upgrade options such as --tries, --save or --jobs are accepted
    // and ignored in history mode.
    if (!positional.empty() || !o.hosts_file.empty())
      return error = "--history takes only a count (or all), --device, --sha256, --since, --result, --journal and "
                     "--json",
             std::nullopt;
    // "all" clears the count, meaning every entry; with no count given, the default of 20 from
    // CliOptions stays.
    if (history_count && *history_count == "all")
      o.history_count.reset();
    else if (history_count && !ParseNumber(history_count->c_str(), 1, INT_MAX, n))
      return error = "--history needs a count of 1 or more, or all", std::nullopt;
    else if (history_count)
      o.history_count = static_cast<int>(n);
    o.mode = CliMode::History;
    return o;
  }
  // These three only filter the history; --sha256 is not among them since it also applies to an
  // upgrade. The first one set is named, in the order device, since, result.
  if (o.history_device || o.history_since || o.history_result)
    return error = std::string(o.history_device ? "--device" : o.history_since ? "--since" : "--result") +
                   " goes with --history",
           std::nullopt;
  // Fleet mode needs exactly one positional argument, the image.
  if (!o.hosts_file.empty()) {
    if (positional.size() != 1) return error = "expected --hosts FILE and IMAGE", std::nullopt;
    if (o.save) return error = "--save stores one device: it does not go with --hosts", std::nullopt;
    // Only a CSV list has columns and a delimiter: naming them asks for one.
    if ((o.address_column || o.csv_delimiter) && o.hosts_format == HostsFormat::Lines)
      return error = "--address-column and --csv-delimiter go with a CSV list, not --hosts-format=lines", std::nullopt;
    if (o.address_column || o.csv_delimiter) o.hosts_format = HostsFormat::Csv;
    o.image = positional[0];
    o.mode = CliMode::Fleet;
    return o;
  }
  // Single-device mode refuses every fleet-only option by name; the defaults (jobs_given false,
  // Auto, empty optionals, canary 0) show that none was given, since ParseNumber allowed canary
  // only from 1.
  if (jobs_given) return error = "--jobs goes with --hosts", std::nullopt;
  if (o.hosts_format != HostsFormat::Auto) return error = "--hosts-format goes with --hosts", std::nullopt;
  if (o.password_dir || o.address_column || o.csv_delimiter)
    return error = std::string(o.password_dir ? "--password-dir" : o.address_column ? "--address-column" : "--csv-delimiter") +
                   " goes with --hosts",
           std::nullopt;
  if (o.max_failures || o.canary) return error = "--max-failures and --canary go with --hosts", std::nullopt;
  // Exactly the address and the image; the address itself is not checked here.
  if (positional.size() != 2) return error = "expected IP and IMAGE", std::nullopt;
  o.ip = positional[0];
  o.image = positional[1];
  return o;
}

bool DrawsBar(const CliOptions& o) {
  // isatty returns 1 only for a terminal, so in Auto a redirected standard error gets no bar, and
  // None never draws one.
  return o.progress == ProgressMode::Bar || (o.progress == ProgressMode::Auto && ::isatty(STDERR_FILENO) == 1);
}

}  // namespace zelquist::cli
