// SPDX-License-Identifier: MIT
#include "cli/rollout/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "engine/texts.h"
#include "engine/upgrade_job.h"
#include "journal/display_text.h"
#include "journal/journal.h"
#include "journal/upgrade_attempt.h"
#include "settings/settings.h"
#include "cli/rollout/hosts_file.h"
#include "cli/output.h"
#include "cli/password_input.h"
#include "cli/rollout/rollout_decision.h"
#include "cli/rollout/device_process.h"
#include "cli/rollout/password_slots.h"
#include "cli/rollout/fleet_cpu.h"
#include "cli/rollout/fleet_width.h"
#include "cli/rollout/rollout_policy.h"
#include "cli/rollout/shared_image.h"
#include "cli/rollout/skip_decision.h"
#include "cli/stop_signals.h"
#include "cli/text_table.h"
#include "cli/transfer_meter.h"
#include "cli/exit_status.h"
#include "cli/image_problem.h"
#include "cli/run_error.h"
#include "cli/run_summary.h"

namespace zelquist::cli {

namespace {

using journal::EscapeForTerminal;
using Clock = std::chrono::steady_clock;

// The reason of a device that a stop signal kept from starting.
constexpr char kReasonStopped[] = "stopped";


// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = Fd(fds[0]);
    write = Fd(fds[1]);
    return true;
  }
};

enum class State { Waiting, Running, Ended };

struct Device {
  std::string given;  // as the hosts file names it
  std::string address;
  State state = State::Waiting;
  pid_t pid = -1;
  Fd out, err;
  std::string out_buffer, err_buffer;
  Clock::time_point started{};
  std::optional<journal::JournalEntry> result;  // the child's own account
  int exit_status = 0;
  int percent = 0;  // of its image, as its last progress line said
};

// What the fleet knows of a device that gave no account of its own.
// The image is the one the whole fleet loaded, as every device's own
// account gives it.
journal::JournalEntry AccountOf(const Device& d, const RunImage& image, const char* result,
                                std::optional<std::string> reason, int exit, std::string status) {
  journal::JournalEntry e;
  e.start = journal::UtcTimestamp(std::chrono::system_clock::now());
  e.program = kProgramName;
  e.device = d.given;
  e.address = d.address;
  e.image = image.path;
  e.bytes = image.bytes;
  e.sha256 = image.sha256;
  e.image_version = image.version;
  e.result = result;
  e.reason = std::move(reason);
  e.exit = exit;
  e.status = std::move(status);
  e.request_sent = false;  // nothing of this process reached the device
  return e;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Descriptors the fleet's process holds besides the devices' (the standard
// ones, the image, the stop-signal pipe, the journal, the hosts file, a
// resolver's socket), and what one start holds for a moment (three pipes).
constexpr long long kBaseDescriptors = 16;
constexpr long long kStartDescriptors = 6;
// A running device holds the reading ends of its output and error pipes here.
constexpr long long kDescriptorsPerDevice = 2;

// As servers do: the soft limit of open files goes up to the hard one, so
// that a wide fleet is bounded by what the system allows, not by a default
// meant for interactive shells.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, 1 << 20) : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int JobsWithinDescriptorLimit(int jobs) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return jobs;
  const auto room = static_cast<long long>(limit.rlim_cur) - kBaseDescriptors - kStartDescriptors;
  return static_cast<int>(std::clamp<long long>(room / kDescriptorsPerDevice, 1, jobs));
}

// The memory this machine can still give, in bytes (0 when unknown).
long long MemoryAvailable() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
  if (!meminfo) return 0;
  long long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, meminfo))
    if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
  std::fclose(meminfo);
  return kib * 1024;
}

// The widest the fleet may grow when --jobs is not given (NextWidth
// chooses how wide it runs within this): at most 1024 devices, and at most
// a quarter of the memory available at 1 MiB per device (the image is
// shared; a running device takes about a tenth of that).
int DefaultJobs() {
  constexpr long long kMaxJobs = 1024, kDeviceMemory = 1 << 20;
  long long jobs = kMaxJobs;
  if (const long long memory = MemoryAvailable(); memory > 0) jobs = std::min(jobs, memory / 4 / kDeviceMemory);
  return static_cast<int>(std::clamp<long long>(jobs, 1, kMaxJobs));
}

// A load that failed, in the words an upgrade uses (why, the path, what
// the file shows), or what the system refused.
struct LoadProblem {
  std::string what, detail;
};
LoadProblem ProblemOf(const CliOptions& o, const LoadFailure& failure) {
  if (failure.image) return {MessageTextOf(*failure.image), ImageProblemDetail(o.image)};
  return {failure.system, {}};
}

// A load that failed before any device started ends the run.
int FailLoad(const CliOptions& o, const LoadFailure& failure) {
  const LoadProblem problem = ProblemOf(o, failure);
  return FailRun(o.json, "local_file", kExitFileError, problem.what, problem.detail);
}

class Fleet {
 public:
  // passwords: each device's own, in the devices' order.
  // image: the sealed image, or one still loading (loaded.sha256 empty),
  // which the run loads alongside its first devices' sends.
  Fleet(const CliOptions& o, const std::vector<HostsDevice>& devices, StreamedImage& image, Fd image_fd,
        RunImage loaded, std::vector<std::string> passwords)
      : o_(o), image_(image), image_fd_(std::move(image_fd)), loaded_(std::move(loaded)),
        passwords_(passwords),
        terminal_(!o.quiet && DrawsBar(o)) {
    devices_.resize(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      devices_[i].given = devices[i].given;
      devices_[i].address = devices[i].address;
    }
  }

  int Run();
  // The device's account is settled without starting it (skipped, or a
  // dry run's verdict).
  void Decide(std::size_t index, journal::JournalEntry entry);

 private:
  bool Launch(Device& d);
  void Read(Device& d, Fd& fd, std::string& buffer, bool is_out);
  void HandleLine(Device& d, const std::string& line, bool is_out);
  void Reap(Device& d);
  void OnStopSignal(int signal);
  void Print(const std::string& line);  // one device line on standard error
  void ShowSummary();                   // on a terminal, when it changed
  std::string Summary() const;
  int Count(State state) const;
  int CountUpgraded() const;  // ended with exit status 0
  int CountWithResult(const char* result) const;
  void Finish();
  void EmitJson(const journal::JournalEntry& entry);
  bool Loading() const { return !image_.state().arrival.Ended(); }
  void LoadSome();
  // Whether a device waits that only the width keeps from starting, the
  // next to start being devices_[next] or a later one.
  bool WidthHolds(std::size_t next) const;
  // Without --jobs, once a look's interval has passed: the width from what
  // the fleet's processes used meanwhile.
  void Look(bool width_holds);
  int MillisecondsToLook() const;

  const CliOptions& o_;
  StreamedImage& image_;
  Fd image_fd_;  // the image, handed to every device's process
  RunImage loaded_;  // what every device is sent
  PasswordSlots passwords_;  // each device's own, in devices_' order
  // At most --jobs at once, and never more than the descriptors allow;
  // without --jobs the width follows what the fleet meets (Look).
  const bool follows_ = !o_.jobs;
  const int asked_jobs_ = o_.jobs ? o_.jobs : DefaultJobs();
  const int limit_ = JobsWithinDescriptorLimit(asked_jobs_);
  const int cores_ = UsableCores();
  int jobs_ = follows_ ? FirstWidth(cores_, limit_) : limit_;
  Clock::time_point last_look_{};
  std::optional<double> cpu_at_last_look_;  // none: the interval since does not count
  MachineTimes machine_at_last_look_;
  const bool terminal_;
  std::vector<Device> devices_;
  int stop_signal_ = 0;
  RolloutPolicy policy_{o_.max_failures, o_.canary};
  Clock::time_point start_ = Clock::now();
  std::string summary_shown_;
};

bool Fleet::Launch(Device& d) {
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return false;
  // The try count as the settings give it, read once here for all.
  std::vector<std::string> args = {kProgramName, "--fleet-child", "--json",
                                   "--tries=" + std::to_string(o_.tries.value_or(UpgradeJob.nRepeatTimes))};
  // An image still loading gives its digest when it is whole.
  if (!loaded_.sha256.empty()) args.push_back("--sha256=" + loaded_.sha256);
  const ImageLoadState* const arriving = Loading() ? &image_.state() : nullptr;
  if (o_.quiet) args.push_back("--quiet");
  if (o_.no_adaptive) args.push_back("--no-adaptive");
  if (o_.retry_refused) args.push_back("--retry-refused");
  if (o_.blksize) args.push_back("--blksize=" + std::to_string(o_.blksize));
  if (o_.windowsize) args.push_back("--windowsize=" + std::to_string(o_.windowsize));
  if (o_.tsize) args.push_back("--tsize");
  if (o_.timeout) args.push_back("--timeout=" + std::to_string(o_.timeout));
  if (o_.progress == ProgressMode::None) args.push_back("--progress=none");
  if (o_.max_time) args.push_back("--max-time=" + std::to_string(*o_.max_time));
  if (o_.journal) args.push_back("--journal=" + *o_.journal);
  if (o_.wait_back) args.push_back("--wait-back=" + std::to_string(*o_.wait_back));
  if (o_.image_version) args.push_back("--image-version=" + *o_.image_version);
  args.push_back("--probe-port=" + std::to_string(o_.probe_port));
  if (d.given != d.address) args.push_back("--as-device=" + d.given);
  args.insert(args.end(), {"--", d.address, o_.image});
  // d.pid is set in the fleet's process only: a device's process that
  // wrote it would copy the page of the list of devices that holds it.
  const pid_t pid = ::fork();
  if (pid < 0) {
    SayError("cannot start the upgrade of " + DeviceLabel(d.given, d.address), std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    // No device's process holds the others' passwords; its own is handed
    // over on the pipe as to any device's process.
    passwords_.ForgetInChild();
    RunDeviceProcess({in.read.get(), out.write.get(), err.write.get(), image_fd_.get()}, std::move(args), arriving);
  }
  // The device's password through the pipe, never argv or the environment.
  const std::string_view password = passwords_[static_cast<std::size_t>(&d - devices_.data())];
  std::string line;
  line.reserve(password.size() + 1);  // one copy, wiped below
  line.append(password).push_back('\n');
  WriteAll(in.write.get(), line);
  std::fill(line.begin(), line.end(), '\0');  // no copy of the password outlives its use
  d.pid = pid;
  d.out = std::move(out.read);
  d.err = std::move(err.read);
  d.state = State::Running;
  d.started = Clock::now();
  return true;
}

void Fleet::LoadSome() {
  if (image_.LoadSome()) return;
  if (image_.Whole()) {
    loaded_.sha256 = image_.Sha256();
    if (!o_.quiet) Print(FingerprintLine(o_.image, loaded_.bytes, loaded_.sha256));
    return;
  }
  // The devices sending it end short on their own and no other one
  // starts: the run goes on to its accounts, so this is no run failure.
  const LoadProblem problem = ProblemOf(o_, image_.failure());
  Warn(o_.json, problem.what, problem.detail);
}

bool Fleet::WidthHolds(std::size_t next) const {
  if (stop_signal_ || image_.state().arrival.IsFailed() || Count(State::Running) < jobs_) return false;
  while (next < devices_.size() && devices_[next].state != State::Waiting) ++next;
  return next < devices_.size() && policy_.ForDevice(next) == RolloutPolicy::Next::Start;
}

void Fleet::Look(bool width_holds) {
  const Clock::time_point now = Clock::now();
  if (!follows_ || MillisecondsToLook() > 0) return;
  const double seconds = std::chrono::duration<double>(now - last_look_).count();
  last_look_ = now;
  // While the width holds nothing back there is nothing to decide, and the
  // devices' CPU is not read (every second, a file each): the next interval
  // that counts starts when it holds devices back again.
  if (!width_holds) {
    cpu_at_last_look_.reset();
    return;
  }
  std::vector<pid_t> running;
  for (const Device& d : devices_)
    if (d.state == State::Running) running.push_back(d.pid);
  const double cpu = FleetCpuSeconds(running);
  const MachineTimes machine = MachineCpuTimes();
  if (cpu_at_last_look_) {
    const double share = (cpu - *cpu_at_last_look_) / (std::max(seconds, 1e-3) * cores_);
    // Not known (no /proc/stat): the fleet's own CPU decides alone.
    const double total = machine.total - machine_at_last_look_.total;
    const double idle = total > 0 ? (machine.idle - machine_at_last_look_.idle) / total : 1.0;
    jobs_ = NextWidth({jobs_, static_cast<int>(running.size()), width_holds, share, idle, limit_});
  }
  cpu_at_last_look_ = cpu;
  machine_at_last_look_ = machine;
}

int Fleet::MillisecondsToLook() const {
  const auto due = last_look_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLookSeconds));
  return static_cast<int>(std::max<long long>(
      0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
}

void Fleet::Print(const std::string& line) {
  if (!terminal_) {
    WriteAll(STDERR_FILENO, line + "\n");
    return;
  }
  summary_shown_ = Summary();
  WriteAll(STDERR_FILENO, "\r\033[K" + line + "\n" + summary_shown_);
}

void Fleet::ShowSummary() {
  if (!terminal_ || Summary() == summary_shown_) return;
  summary_shown_ = Summary();
  WriteAll(STDERR_FILENO, "\r\033[K" + summary_shown_);
}

std::string Fleet::Summary() const {
  // Devices settled without an upload (skipped, a dry run's) are neither
  // upgraded nor failed.
  const int ended = Count(State::Ended), upgraded = CountWithResult("upgraded"),
            settled = CountWithResult("skipped") + CountWithResult("would_upgrade");
  std::string line = "upgraded " + std::to_string(upgraded) + ", ";
  if (settled) line += "skipped " + std::to_string(settled) + ", ";
  // The fleet's bytes: what the devices acknowledged, as far as their
  // progress lines tell, of all the devices to be sent the image.
  std::int64_t done = 0, total = 0;
  for (const Device& d : devices_) {
    if (d.result && d.result->result != "upgraded" && !d.result->accepted && d.state == State::Ended) continue;
    total += loaded_.bytes;
    done += d.state == State::Running ? loaded_.bytes * d.percent / 100
            : d.result                ? std::min(d.result->bytes_acked, loaded_.bytes)
                                      : 0;
  }
  return line + "failed " + std::to_string(ended - upgraded - settled) + ", running " +
         std::to_string(Count(State::Running)) + ", waiting " + std::to_string(Count(State::Waiting)) + ", " +
         BytesOfTotal(done, total);
}

int Fleet::CountWithResult(const char* result) const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [&](const Device& d) {
    return d.state == State::Ended && d.result && d.result->result == result;
  }));
}

int Fleet::Count(State state) const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.state == state; }));
}

int Fleet::CountUpgraded() const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [](const Device& d) {
    return d.state == State::Ended && d.exit_status == 0;
  }));
}

void Fleet::HandleLine(Device& d, const std::string& line, bool is_out) {
  if (is_out) {  // the child's result, one JSON line, and its warnings
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (std::optional<journal::JournalEntry> entry = journal::FromJson(value)) d.result = std::move(*entry);
    else if (o_.json && value.is_object() && value.value("result", "") == "warning")
      WriteAll(STDOUT_FILENO, value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n");
    return;
  }
  if (int percent = 0; std::sscanf(line.c_str(), "Upgrade completed %d%%", &percent) == 1)
    d.percent = std::clamp(percent, 0, 100);
  Print(DeviceLabel(d.given, d.address) + ": " + EscapeForTerminal(line));
}

void Fleet::Read(Device& d, Fd& fd, std::string& buffer, bool is_out) {
  char chunk[4096];
  const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    if (!buffer.empty()) HandleLine(d, buffer, is_out);  // a last line without its newline
    buffer.clear();
    fd.Close();
    return;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
    HandleLine(d, buffer.substr(0, end), is_out);
    buffer.erase(0, end + 1);
  }
}

void Fleet::Reap(Device& d) {
  int status = 0;
  while (::waitpid(d.pid, &status, 0) < 0 && errno == EINTR) {
  }
  d.state = State::Ended;
  d.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : ExitStatusForSignal(WTERMSIG(status));
  if (!d.result) {  // ended before it could say: keep what is known
    d.result = AccountOf(d, loaded_, "failed", std::nullopt, d.exit_status,
                         "ended without a result, exit status " + std::to_string(d.exit_status));
    d.result->seconds = std::chrono::duration<double>(Clock::now() - d.started).count();
    d.result->request_sent.reset();  // it may have sent: not known
  }
  d.result->exit = d.exit_status;
  // An upload the device's own account calls written stays written when
  // only the wait for the device was stopped; its journal line says so too.
  if (d.exit_status != 0 && d.result->result == "upgraded" && d.result->wait_back != "stopped")
    d.result->result = "failed";
  policy_.Ended(static_cast<std::size_t>(&d - devices_.data()), d.exit_status == 0);
  if (o_.json) EmitJson(*d.result);
}

void Fleet::Decide(std::size_t index, journal::JournalEntry entry) {
  Device& d = devices_[index];
  d.state = State::Ended;
  d.exit_status = entry.exit;
  // A rollback refused is no failure of the image: it spends no budget.
  const bool refused_rollback = entry.reason == "rollback_refused";
  d.result = std::move(entry);
  policy_.Decided(index, d.exit_status == 0 || refused_rollback);
  if (o_.json) EmitJson(*d.result);
}

void Fleet::EmitJson(const journal::JournalEntry& entry) { WriteAll(STDOUT_FILENO, journal::JsonLine(entry)); }

void Fleet::OnStopSignal(int signal) {
  if (!stop_signal_) {
    stop_signal_ = signal;
    const int waiting = Count(State::Waiting);
    Print(ErrorLine(SignalName(signal), "no more devices are started (" + std::to_string(waiting) +
                                            " not started); the running ones decide for themselves"));
  }
  // Each running device hears every signal once and applies its own rules:
  // stop before its request was accepted, warn first while it is written.
  for (Device& d : devices_)
    if (d.state == State::Running) ::kill(d.pid, signal);
}

void Fleet::Finish() {
  if (terminal_) WriteAll(STDERR_FILENO, "\r\033[K");
  std::vector<TableRow> rows;
  for (Device& d : devices_) {
    if (d.state == State::Waiting && image_.state().arrival.IsFailed()) {
      d.result = AccountOf(d, loaded_, "not_started", std::string("local_file"), kExitFileError,
                           "not started: the image could not be loaded");
      if (o_.json) EmitJson(*d.result);
    } else if (d.state == State::Waiting && !stop_signal_ && policy_.WhyNotStarted()) {
      d.result = AccountOf(d, loaded_, "not_started", policy_.ReasonNotStarted(), kExitSomeDeviceFailed,
                           policy_.WhyNotStarted());
      if (o_.json) EmitJson(*d.result);
    } else if (d.state == State::Waiting) {
      // A stop kept it from starting: nothing was sent, unlike a device
      // whose request was out when the stop came (cancelled).
      d.result = AccountOf(d, loaded_, "not_started", kReasonStopped, ExitStatusForSignal(stop_signal_),
                           "not started: a stop signal came first");
      if (o_.json) EmitJson(*d.result);
    }
    rows.push_back({DeviceLabel(d.given, d.address), EscapeForTerminal(d.result->result), Seconds(d.result->seconds),
                    EscapeForTerminal(d.result->status)});
  }
  // -q: the exit status is the verdict, and failures were said on standard error.
  if (!o_.json && !o_.quiet)
    WriteAll(STDOUT_FILENO, FormatTable({"DEVICE", "RESULT", "SECONDS", "LAST STATUS"}, rows));
  if (!o_.quiet) {
    const int total = static_cast<int>(devices_.size());
    // Devices settled without an upload are told apart from upgraded ones.
    auto with_result = [&](const char* result) {
      return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                            [&](const Device& d) { return d.result->result == result; }));
    };
    const int upgraded = with_result("upgraded"), skipped = with_result("skipped"),
              would = with_result("would_upgrade");
    std::string line = std::to_string(total) + " devices: " + std::to_string(upgraded) + " upgraded, ";
    if (skipped) line += std::to_string(skipped) + " skipped, ";
    if (would) line += std::to_string(would) + " would be upgraded, ";
    line += std::to_string(total - upgraded - skipped - would) + " not upgraded, ";
    WriteAll(STDERR_FILENO, line + Seconds(std::chrono::duration<double>(Clock::now() - start_).count()) + " s\n");
  }
}

int Fleet::Run() {
  // A width asked for and not given is said even with -q; the default's
  // only without it.
  if (limit_ < asked_jobs_ && (o_.jobs || !o_.quiet))
    Warn(o_.json,
         (o_.jobs ? "--jobs " : "the default width of ") + std::to_string(asked_jobs_) +
             (o_.jobs ? "" : " devices at once") + " is cut to " + std::to_string(limit_),
         "the limit of open files allows no more devices at once");
  std::size_t next = 0;
  last_look_ = Clock::now();
  cpu_at_last_look_ = FleetCpuSeconds({});  // no device runs yet
  machine_at_last_look_ = MachineCpuTimes();
  for (;;) {
    while (!stop_signal_ && !image_.state().arrival.IsFailed() && next < devices_.size() &&
           Count(State::Running) < jobs_) {
      if (devices_[next].state != State::Waiting) {  // decided before the run
        ++next;
        continue;
      }
      if (policy_.ForDevice(next) != RolloutPolicy::Next::Start) break;
      policy_.Started(next);
      Device& d = devices_[next++];
      if (!Launch(d)) {
        d.state = State::Ended;
        d.exit_status = kExitUsage;
        d.result = AccountOf(d, loaded_, "failed", std::nullopt, kExitUsage, "could not be started");
        SayError("cannot start the upgrade of " + DeviceLabel(d.given, d.address), std::strerror(errno));
        if (o_.json) EmitJson(*d.result);
        policy_.Ended(next - 1, false);
      }
    }
    // A width that grows starts its devices at once.
    const bool width_holds = WidthHolds(next);
    const int width = jobs_;
    Look(width_holds);
    if (jobs_ > width) continue;
    ShowSummary();
    if (Count(State::Running) == 0) break;
    // A piece of the image still loading between looks at the devices.
    if (Loading()) LoadSome();

    std::vector<pollfd> fds = {{StopSignalFd(), POLLIN, 0}};
    std::vector<std::pair<Device*, bool>> owners = {{nullptr, false}};
    for (Device& d : devices_) {
      if (d.state != State::Running) continue;
      if (d.out.get() >= 0) fds.push_back({d.out.get(), POLLIN, 0}), owners.push_back({&d, true});
      if (d.err.get() >= 0) fds.push_back({d.err.get(), POLLIN, 0}), owners.push_back({&d, false});
    }
    // Woken for the width's next look only while it keeps devices waiting.
    const int timeout = Loading() ? 0 : follows_ && width_holds ? MillisecondsToLook() : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: look again
    if (fds[0].revents)
      while (const int signal = TakeStopSignal()) OnStopSignal(signal);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Device& d = *owners[i].first;
      if (owners[i].second)
        Read(d, d.out, d.out_buffer, true);
      else
        Read(d, d.err, d.err_buffer, false);
    }
    for (Device& d : devices_)
      if (d.state == State::Running && d.out.get() < 0 && d.err.get() < 0) Reap(d);
  }
  while (Loading()) LoadSome();  // every account names the image's digest
  Finish();
  const bool all_upgraded = CountUpgraded() == static_cast<int>(devices_.size());
  const int exit_status = all_upgraded ? 0 : stop_signal_ ? ExitStatusForSignal(stop_signal_) : kExitSomeDeviceFailed;
  if (o_.json) {
    std::vector<const journal::JournalEntry*> entries;
    for (const Device& d : devices_) entries.push_back(&*d.result);
    WriteAll(STDOUT_FILENO, SummaryLine(entries, loaded_.path, loaded_.sha256, exit_status));
  }
  return exit_status;
}

// The image with the checks an upgrade makes, as a memory file every
// device's process reads (on a descriptor above the standard ones and the
// one it finds the image on, so that handing it over is always a true
// copy). Nothing, said, when it cannot be loaded.
std::optional<StreamedImage> OpenSharedImage(const CliOptions& o, Fd& handed_over) {
  LoadFailure failure;
  std::optional<StreamedImage> image = StreamedImage::Open(o.image.c_str(), failure);
  if (!image) {
    FailLoad(o, failure);
    return std::nullopt;
  }
  handed_over = Fd(::fcntl(image->fd(), F_DUPFD_CLOEXEC, kSharedImageFd + 1));
  if (handed_over.get() < 0) {
    FailRun(o.json, "local_file", kExitFileError, "cannot hand the shared image over", std::strerror(errno));
    return std::nullopt;
  }
  return image;
}

// The whole image, loaded and fingerprinted before any device starts.
bool LoadBeforeStart(const CliOptions& o, StreamedImage& image) {
  if (!image.LoadAll()) {
    FailLoad(o, image.failure());
    return false;
  }
  return DigestAccepted(o, image.size(), image.Sha256(), /*announce=*/!o.quiet);
}

// Whether some device of the list takes the run's password (it names no
// file of its own).
bool NeedsRunPassword(const std::vector<HostsDevice>& devices) {
  return std::any_of(devices.begin(), devices.end(), [](const HostsDevice& d) { return !d.password_file; });
}

// The run's --password-file, opened and checked before the image is read;
// refused too is a list on standard input that leaves the password nothing
// to come from. False when refused (said here).
bool OpenRunPasswordFile(const CliOptions& o, const std::vector<HostsDevice>& devices,
                         std::optional<PasswordFile>& file, int& exit_status) {
  if (!NeedsRunPassword(devices)) return true;
  if (o.password_file) {
    std::string error;
    file = PasswordFile::Open(*o.password_file, error);
    if (!file)
      return exit_status = FailRun(o.json, kReasonUsage, kExitUsage, "cannot read the password",
                                   EscapeForTerminal(error)),
             false;
    return true;
  }
  // Standard input held the list: the password cannot follow it there.
  if (o.hosts_file == kHostsFromStandardInput && ::isatty(STDIN_FILENO) != 1)
    return exit_status = FailRun(o.json, kReasonUsage, kExitUsage,
                                 "--hosts - reads the devices from standard input: give the password with "
                                 "--password-file (or password-file= per device)"),
           false;
  return true;
}

// Each device's password: its own file's (each file read once, checked
// again as the list was), or the run's (run_file's, or asked), asked only
// when some device to be sent has no file of its own. Decided devices need
// none. False when one could not be read (said here).
bool ReadDevicePasswords(const CliOptions& o, const std::vector<HostsDevice>& devices,
                         const std::vector<std::optional<journal::JournalEntry>>& decided,
                         const PasswordFile* run_file, std::vector<std::string>& passwords, int& exit_status) {
  passwords.assign(devices.size(), {});
  // Copies of the passwords read, wiped on every way out.
  struct Read {
    std::map<std::string, std::string> by_file;
    std::optional<std::string> run_password;
    ~Read() {
      for (auto& [file, password] : by_file) std::fill(password.begin(), password.end(), '\0');
      if (run_password) std::fill(run_password->begin(), run_password->end(), '\0');
    }
  } copies;
  auto& [by_file, run_password] = copies;
  auto take = [&](PasswordInput input, const std::string& whose, std::string& out) {
    if (input.signal) return exit_status = ExitStatusForSignal(input.signal), false;
    if (!input.password)
      return exit_status = FailRun(o.json, kReasonUsage, kExitUsage, "cannot read the password" + whose,
                                   EscapeForTerminal(input.error)),
             false;
    if (input.password->size() >= PASSWORD_SIZE)
      return exit_status = FailRun(o.json, kReasonUsage, kExitUsage, MessageTextOf(MessageId::PasswordTooLong) + whose),
             false;
    out = *input.password;
    return true;
  };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (decided[i] || !devices[i].password_file) continue;
    const ListedPasswordFile& file = *devices[i].password_file;
    const auto [known, fresh] = by_file.try_emplace(file.name);
    if (fresh) {
      const std::string whose = " of " + DeviceLabel(devices[i].given, devices[i].address);
      std::string why;
      const int fd = OpenListedPasswordFile(file, why);  // the list's check again, on what is read
      if (fd < 0)
        return exit_status = FailRun(o.json, kReasonUsage, kExitUsage, "cannot read the password" + whose,
                                     EscapeForTerminal(file.name) + ": " + why),
               false;
      PasswordInput input = ReadPasswordLine(fd, EscapeForTerminal(file.name));
      ::close(fd);
      if (!take(std::move(input), whose, known->second)) return false;
    }
    passwords[i] = known->second;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (decided[i] || devices[i].password_file) continue;
    if (!run_password && !take(ReadPassword(run_file), "", run_password.emplace())) return false;
    passwords[i] = *run_password;
  }
  return true;
}

}  // namespace

int RunFleet(const CliOptions& o) {
  RaiseDescriptorLimit();
  HostsProblem problem;
  const HostsOptions hosts_options{o.hosts_format, o.password_dir, o.address_column, o.csv_delimiter};
  std::optional<std::vector<HostsDevice>> addresses = ReadHostsFile(o.hosts_file, hosts_options, problem);
  if (!addresses) {
    if (problem.message.empty()) return problem.exit_status;  // a stop signal
    // Every bad line: one line each on standard error, one message in JSON.
    std::vector<std::string> lines = {problem.message};
    lines.insert(lines.end(), problem.more.begin(), problem.more.end());
    if (problem.not_shown) lines.push_back(std::to_string(problem.not_shown) + " more bad lines not shown");
    std::string message;
    for (const std::string& line : lines) message += (message.empty() ? "" : "; ") + line;
    if (o.json) return FailRun(true, problem.reason, problem.exit_status, message);
    for (const std::string& line : lines) SayError(line);
    return problem.exit_status;
  }
  if (o.image.size() >= TARGET_FILE_SIZE)
    return FailRun(o.json, "local_file", kExitFileError, MessageTextOf(MessageId::ImagePathTooLong),
                   EscapeForTerminal(o.image));
  // Every password file was checked with the list; the run's is, before the image is read.
  std::optional<PasswordFile> run_password_file;
  if (int exit_status = 0; !OpenRunPasswordFile(o, *addresses, run_password_file, exit_status)) return exit_status;
  Fd image_fd;
  std::optional<StreamedImage> loading = OpenSharedImage(o, image_fd);
  if (!loading) return kExitFileError;
  // Decided before anything is sent: devices the journal shows upgraded with
  // this image or that it would take back, and with --dry-run every other one.
  std::vector<std::optional<journal::JournalEntry>> decided(addresses->size());
  const std::vector<ResolvedDevice> named(addresses->begin(), addresses->end());
  std::optional<std::vector<journal::JournalEntry>> history = JournalForSkipping(o, named);
  if (!history) return kExitFileError;
  // A run that decides by the image's digest (--sha256, skips, a dry run, a
  // device that could be taken back) waits for the whole image; any other
  // starts its devices at once, and they send the image as it loads.
  const bool digest_first = o.sha256 || o.skip_upgraded || o.dry_run ||
                            (!o.allow_rollback && std::any_of(named.begin(), named.end(), [&](const ResolvedDevice& d) {
                              return RollbackPossible(*history, d.address);
                            }));
  if (digest_first && !LoadBeforeStart(o, *loading)) return kExitFileError;
  const RunImage image{journal::AbsoluteImagePath(o.image), loading->size(), loading->Sha256(), o.image_version};
  for (std::size_t i = 0; i < decided.size() && digest_first; ++i)
    decided[i] = DecideByJournal(o, *history, (*addresses)[i].given, (*addresses)[i].address, image,
                                 kExitRollbackRefused);
  std::vector<std::string> passwords;
  if (int exit_status = 0;
      !ReadDevicePasswords(o, *addresses, decided, run_password_file ? &*run_password_file : nullptr, passwords,
                           exit_status))
    return exit_status;
  run_password_file.reset();  // read: the devices' processes have no use for it
  for (std::size_t i = 0; i < decided.size(); ++i) {
    if (!decided[i] && o.dry_run)
      decided[i] = DecidedEntry((*addresses)[i].given, (*addresses)[i].address, image, false);
    if (!decided[i] || o.dry_run) continue;
    if (std::string why; !journal::AppendJournal(*decided[i], why))
      Warn(o.json, "cannot add to the upgrade journal", EscapeForTerminal(why));
  }
  ReadSettings();
  Fleet fleet(o, *addresses, *loading, std::move(image_fd), image, std::move(passwords));
  for (std::size_t i = 0; i < decided.size(); ++i)
    if (decided[i]) fleet.Decide(i, std::move(*decided[i]));
  return fleet.Run();
}

}  // namespace zelquist::cli
