// SPDX-License-Identifier: MIT
#include "cli/rollout/hosts_file.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "engine/device_address.h"
#include "engine/texts.h"
#include "journal/display_text.h"
#include "cli/exit_status.h"
#include "cli/input_file.h"
#include "cli/rollout/address_prefix.h"
#include "cli/rollout/csv_record.h"
#include "cli/stop_signals.h"
#include "cli/run_error.h"

namespace zelquist::cli {

namespace {

using journal::EscapeForTerminal;

// Far beyond any address with a comment; bounds what one line may hold.
constexpr std::size_t kLineLimit = 4096;
// Bad lines told beyond the first; the rest are counted.
constexpr std::size_t kMoreProblems = 49;
// A CSV record may span lines (a quoted field with line breaks): this many
// at most.
constexpr int kRecordLines = 16;

// After a device in the lines layout, its password file; both spellings,
// as CSV headings take them.
constexpr std::string_view kPasswordFileKeys[] = {"password-file=", "password_file="};

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A column a CSV list is read by: where it is, and its heading as the
// file writes it (for messages).
struct CsvColumn {
  std::size_t index;
  std::string heading;
};
struct CsvColumns {
  std::optional<CsvColumn> address, name, password_file;
};
// The headings read (lower case, trimmed), as inventories and spreadsheets
// name them; the others are ignored. --address-column replaces the address
// ones.
struct ColumnName {
  const char* name;
  std::optional<CsvColumn> CsvColumns::*column;
};
constexpr ColumnName kColumnNames[] = {
    {"address", &CsvColumns::address},
    {"ip", &CsvColumns::address},
    {"ip address", &CsvColumns::address},
    {"primary ipv4", &CsvColumns::address},
    {"name", &CsvColumns::name},
    {"password_file", &CsvColumns::password_file},
    {"password-file", &CsvColumns::password_file},
};
struct ColumnRole {
  std::optional<CsvColumn> CsvColumns::*column;
  const char* role;  // "two columns give the ROLE"
};
constexpr ColumnRole kColumnRoles[] = {
    {&CsvColumns::address, "address"}, {&CsvColumns::name, "name"}, {&CsvColumns::password_file, "password file"}};

const char* RoleOf(std::optional<CsvColumn> CsvColumns::*column) {
  for (const ColumnRole& r : kColumnRoles)
    if (r.column == column) return r.role;
  return "";
}

// One device entry as the list gives it, before it is resolved.
struct Row {
  int line = 0;
  std::string where;           // "FILE:LINE: ", for messages
  std::string column;          // CSV: the heading of the column the device comes from
  std::string device;          // the address or name the device is known by
  std::string address;         // CSV: the address column, when the name column gives the device
  std::string address_column;  // CSV: its heading
  std::optional<std::string> password_file;
  std::string password_column;  // CSV: its heading
};

class HostsReader {
 public:
  // folder: where password files must be, or why there is none.
  HostsReader(std::string shown, std::optional<PasswordFolder> folder, std::string folder_problem,
              const HostsOptions& options)
      : shown_(std::move(shown)), folder_(std::move(folder)), folder_problem_(std::move(folder_problem)),
        options_(options) {}

  // A lines-layout line; false with problem_ set when it is refused.
  bool AddLine(int number, std::string line);
  // A CSV record (its fields), the first one being the header.
  bool AddCsvRecord(int number, const std::vector<std::string>& fields);
  // After the last line.
  bool Finish();

  std::vector<HostsDevice> devices;
  std::optional<HostsProblem> problem;

 private:
  std::string Where(int number) const { return shown_ + ":" + std::to_string(number) + ": "; }
  // A bad line: the reading goes on, so that one run shows every such line
  // (up to a sane number).
  bool Fail(std::string message, int exit_status, const char* reason) {
    Note({std::move(message), exit_status, reason});
    return true;
  }
  // A list that cannot be read on: the reading stops.
  bool Stop(std::string message, int exit_status, const char* reason) {
    Note({std::move(message), exit_status, reason});
    return false;
  }

 public:
  void Note(HostsProblem line_problem) {
    if (!problem) {
      problem = std::move(line_problem);
      return;
    }
    if (problem->more.size() < kMoreProblems)
      problem->more.push_back(std::move(line_problem.message));
    else
      ++problem->not_shown;
  }

 private:
  bool Add(Row row);
  bool ReadHeader(int number, const std::vector<std::string>& fields);
  // A bad password file: the message naming it.
  std::optional<std::string> PasswordFileProblem(const std::string& name) const;

  const std::string shown_;
  const std::optional<PasswordFolder> folder_;
  const std::string folder_problem_;  // why folder_ is none
  const HostsOptions& options_;
  std::map<in_addr_t, int> line_of_;
  std::optional<CsvColumns> columns_;  // CSV, once the header is read
};

bool HostsReader::AddLine(int number, std::string line) {
  if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
  std::vector<std::string> words;
  for (std::size_t at = 0; (at = line.find_first_not_of(" \t\r", at)) != std::string::npos;) {
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  if (words.empty()) return true;
  Row row;
  row.line = number;
  row.where = Where(number);
  row.device = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view* key = std::find_if(std::begin(kPasswordFileKeys), std::end(kPasswordFileKeys),
                                               [&](std::string_view k) { return words[i].starts_with(k); });
    if (key == std::end(kPasswordFileKeys) || row.password_file || words[i].size() == key->size())
      return Fail(row.where + "after the device only password-file=PATH may follow, once: " +
                      EscapeForTerminal(words[i]),
                  kExitUsage, kReasonUsage);
    row.password_file = words[i].substr(key->size());
  }
  return Add(std::move(row));
}

bool HostsReader::ReadHeader(int number, const std::vector<std::string>& fields) {
  CsvColumns columns;
  const std::optional<std::string> asked =
      options_.address_column ? std::optional(Lower(Trimmed(*options_.address_column))) : std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string heading = Lower(Trimmed(fields[i]));
    std::optional<CsvColumn> CsvColumns::*column = nullptr;
    if (asked && heading == *asked) {
      column = &CsvColumns::address;
    } else {
      for (const ColumnName& c : kColumnNames)
        if (heading == c.name && !(asked && c.column == &CsvColumns::address)) column = c.column;
    }
    if (!column) continue;
    const std::string shown = EscapeForTerminal(Trimmed(fields[i]));
    if (const std::optional<CsvColumn>& first = columns.*column)
      return Stop(Where(number) + "two columns give the " + RoleOf(column) + ", " + first->heading + " and " + shown +
                      (column == &CsvColumns::address ? ": name the one to use with --address-column" : ""),
                  kExitUsage, kReasonUsage);
    columns.*column = CsvColumn{i, shown};
  }
  if (asked && !columns.address)
    return Stop(Where(number) + "the header line has no column " + EscapeForTerminal(Trimmed(*options_.address_column)) +
                    " (--address-column)",
                kExitUsage, kReasonUsage);
  if (!columns.address && !columns.name)
    return Stop(Where(number) + "the header line has no column address, ip, ip address, primary ipv4 or name "
                                "(--address-column names another)",
                kExitUsage, kReasonUsage);
  columns_ = std::move(columns);
  return true;
}

bool HostsReader::AddCsvRecord(int number, const std::vector<std::string>& fields) {
  if (!columns_) return ReadHeader(number, fields);
  auto field = [&](const std::optional<CsvColumn>& column) {
    return column && column->index < fields.size() ? Trimmed(fields[column->index]) : std::string();
  };
  auto heading = [](const std::optional<CsvColumn>& column) { return column ? column->heading : std::string(); };
  std::string address = field(columns_->address);
  const std::string name = field(columns_->name);
  const std::string password_file = columns_->password_file && columns_->password_file->index < fields.size()
                                        ? fields[columns_->password_file->index]
                                        : std::string();
  if (address.empty() && name.empty()) {
    if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return Trimmed(f).empty(); }))
      return true;  // a blank row
    return Fail(Where(number) + "no address or name", kExitUsage, kReasonUsage);
  }
  // An interface's address as exported, 10.10.2.11/24: the device is the address.
  if (std::string why; !DropAddressPrefix(address, why))
    return Fail(Where(number) + "column " + heading(columns_->address) + ": " + why, kExitBadAddress,
                "invalid_address");
  Row row;
  row.line = number;
  row.where = Where(number);
  row.column = name.empty() ? heading(columns_->address) : heading(columns_->name);
  row.device = name.empty() ? address : name;
  if (!name.empty()) row.address = address;
  row.address_column = heading(columns_->address);
  if (!password_file.empty()) row.password_file = password_file;
  row.password_column = heading(columns_->password_file);
  return Add(std::move(row));
}

std::optional<std::string> HostsReader::PasswordFileProblem(const std::string& name) const {
  std::string why = folder_problem_;
  if (folder_) {
    const int fd = OpenListedPasswordFile({name, *folder_}, why);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return "password file " + EscapeForTerminal(name) + ": " + why;
}

bool HostsReader::Add(Row row) {
  const std::string where = row.column.empty() ? row.where : row.where + "column " + row.column + ": ";
  HostsDevice device;
  if (!row.address.empty()) {  // a name and its address: the address is used as given
    if (!IsDeviceAddress(row.address))
      return Fail(row.where + "column " + row.address_column + ": " + MessageTextOf(MessageId::InvalidIpAddress) +
                      ": " + EscapeForTerminal(row.address),
                  kExitBadAddress, "invalid_address");
    static_cast<ResolvedDevice&>(device) = {row.device, row.address, {}, nullptr};
  } else {
    static_cast<ResolvedDevice&>(device) = ResolveDevice(row.device);
    if (device.reason) return Fail(where + device.error, kExitBadAddress, device.reason);
  }
  // The same device by two names, or by a name and its address.
  const auto [seen, fresh] = line_of_.emplace(::inet_addr(device.address.c_str()), row.line);
  if (!fresh)
    return Fail(row.where + DeviceLabel(device.given, device.address) + " is the device of line " +
                    std::to_string(seen->second),
                kExitUsage, kReasonUsage);
  if (row.password_file) {
    // Checked now, for every line, before the image is read or anything
    // sent; read only when the device is sent to.
    if (std::optional<std::string> bad = PasswordFileProblem(*row.password_file))
      return Fail(row.where + (row.password_column.empty() ? "" : "column " + row.password_column + ": ") + *bad,
                  kExitUsage, kReasonUsage);
    device.password_file = ListedPasswordFile{*row.password_file, *folder_};
  }
  devices.push_back(std::move(device));
  return true;
}

bool HostsReader::Finish() {
  if (!devices.empty() || problem) return true;
  return Stop(shown_ + ": no device addresses", kExitUsage, kReasonUsage);
}

bool IsCsv(const std::string& file, HostsFormat format) {
  if (format != HostsFormat::Auto) return format == HostsFormat::Csv;
  return file.size() > 4 && Lower(file.substr(file.size() - 4)) == ".csv";
}

}  // namespace

std::optional<std::vector<HostsDevice>> ReadHostsFile(const std::string& file, const HostsOptions& options,
                                                      HostsProblem& problem) {
  const bool standard_input = file == kHostsFromStandardInput;
  // Named as the user named it: "-" too (the Ansible module gives that).
  const std::string shown = EscapeForTerminal(file);
  std::string open_error;
  const int fd = standard_input ? STDIN_FILENO : OpenInputFile(file, open_error);
  if (fd < 0) {
    problem = {shown + ": " + open_error, kExitFileError, "local_file"};
    return std::nullopt;
  }
  // Password files: in the folder asked for, which must exist, or in the
  // list's own (the working folder for standard input).
  std::string folder_problem;
  std::optional<PasswordFolder> folder;
  if (options.password_dir) {
    folder = ResolvePasswordFolder(*options.password_dir, folder_problem);
    if (!folder) {
      if (!standard_input) ::close(fd);
      problem = {"--password-dir " + EscapeForTerminal(*options.password_dir) + ": " + folder_problem, kExitUsage,
                 kReasonUsage};
      return std::nullopt;
    }
  } else {
    const std::size_t slash = file.find_last_of('/');
    folder = ResolvePasswordFolder(standard_input || slash == std::string::npos ? std::string(".")
                                   : slash == 0                                  ? std::string("/")
                                                                                 : file.substr(0, slash),
                                   folder_problem);
    if (folder) folder->shown = folder->real;  // "." would say little
  }
  HostsReader reader(shown, std::move(folder), std::move(folder_problem), options);
  const bool csv = IsCsv(file, options.format);
  char delimiter = options.csv_delimiter.value_or('\0');
  std::string record;  // CSV: the lines of a record that is still open
  int record_start = 0, record_lines = 0;
  std::vector<std::string> fields;
  int number = 0;
  for (std::string line;;) {
    int signal = 0, error = 0;
    const LineRead read = ReadInputLine(fd, kLineLimit, line, signal, error);
    if (read == LineRead::End) break;
    ++number;
    const std::string where = shown + ":" + std::to_string(number) + ": ";
    if (read == LineRead::Stopped) {
      reader.problem = HostsProblem{{}, ExitStatusForSignal(signal), "cancelled"};  // the stop, nothing else
      break;
    }
    if (read == LineRead::Failed) {
      reader.Note({shown + ": " + std::strerror(error), kExitFileError, "local_file"});
      break;
    }
    if (read == LineRead::TooLong) {
      reader.Note({where + "the line is longer than " + std::to_string(kLineLimit) + " bytes", kExitUsage,
                   kReasonUsage});
      break;
    }
    if (!csv) {
      if (!reader.AddLine(number, std::move(line))) break;
      continue;
    }
    // A spreadsheet's byte order mark is no part of the first heading.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (number == 1 && !delimiter) delimiter = DetectCsvDelimiter(line);
    if (record_lines == 0) record_start = number;
    record += (record_lines++ ? "\n" : "") + line;
    std::size_t column = 0;
    const CsvRecord split = SplitCsvRecord(record, delimiter, fields, column);
    if (split == CsvRecord::Open && record_lines < kRecordLines) continue;
    const std::string record_where = shown + ":" + std::to_string(record_start) + ": ";
    if (split != CsvRecord::Whole) {
      reader.Note({split == CsvRecord::Open
                       ? record_where + "a quoted field is not closed within " + std::to_string(kRecordLines) + " lines"
                       : record_where + "column " + std::to_string(column) +
                             ": a quote inside a field that is not quoted, or text after a closing quote",
                   kExitUsage, kReasonUsage});
      break;
    }
    record.clear();
    record_lines = 0;
    if (!reader.AddCsvRecord(record_start, fields)) break;
  }
  if (!standard_input) ::close(fd);
  if (csv && record_lines > 0)
    reader.Note({shown + ":" + std::to_string(record_start) + ": a quoted field is not closed", kExitUsage,
                 kReasonUsage});
  reader.Finish();
  if (reader.problem) {
    problem = *reader.problem;
    return std::nullopt;
  }
  return std::move(reader.devices);
}

}  // namespace zelquist::cli
