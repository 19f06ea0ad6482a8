// SPDX-License-Identifier: MIT
#include "tests/sim/schedule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "device/reply_packets.h"
#include "engine/message_box.h"
#include "engine/reply_wait.h"
#include "engine/retransmit_policy.h"
#include "engine/tftp_packet.h"
#include "engine/upgrade_job.h"

namespace zelquist::sim {

namespace {

constexpr const char* kDeviceIp = kSimDeviceIp;
constexpr char kPassword[] = "s3cret";
constexpr Time kTry = std::chrono::seconds(ACK_TIMEOUT_SECONDS);
constexpr Time kTick = std::chrono::milliseconds(1);

Time Ms(std::int64_t ms) { return milliseconds(ms); }

// Records every notification with the virtual time it was posted at.
class Recorder final : public NotifyWindow {
 public:
  explicit Recorder(SimNetwork& net) : net_(net) {}
  void Post(std::uint32_t code) override {
    posted.push_back({net_.Stamp(), net_.now(), code, code == UPG_STATUS_TEXT ? std::string(UpgradeJob.szStatus) : std::string()});
    net_.Note(code == UPG_STATUS_TEXT ? "status \"" + posted.back().text + "\"" : "posted " + std::to_string(static_cast<std::int32_t>(code)));
  }
  std::vector<Posted> posted;

 private:
  SimNetwork& net_;
};

// "reason  retry k/N", split; nothing for any other text.
struct RetryText {
  std::string reason;
  long k, n;
};
std::optional<RetryText> ParseRetry(const std::string& text) {
  const auto at = text.rfind("  retry ");
  if (at == std::string::npos) return std::nullopt;
  long k = 0, n = 0;
  char tail = 0;
  if (std::sscanf(text.c_str() + at + 8, "%ld/%ld%c", &k, &n, &tail) != 2) return std::nullopt;
  return RetryText{text.substr(0, at), k, n};
}

bool IsData(const Bytes& d) { return d.size() >= 4 && d[0] == 0 && d[1] == 3; }
bool IsRequest(const Bytes& d) { return d.size() >= 2 && d[0] == 0 && d[1] == 2; }

// Datagrams from other hosts, and in the data phase from the device's other
// ports: acknowledgements of the block in flight and the next, errors and
// junk, at random times.
void StartStrangers(SimNetwork& net, double per_second, Endpoint device, std::function<void()>& tick) {
  if (per_second <= 0) return;
  const auto mean_gap = static_cast<std::int64_t>(1000.0 / per_second);
  tick = [&net, mean_gap, device, &tick] {
    Rng& r = net.rng();
    const Endpoint engine = net.engine_endpoint();
    std::uint16_t block = 0;
    for (auto s = net.engine_sends.rbegin(); s != net.engine_sends.rend(); ++s)
      if (IsData(s->bytes)) {
        block = static_cast<std::uint16_t>(s->bytes[2] << 8 | s->bytes[3]);
        break;
      }
    if (engine.port != 0) {
      Endpoint from{::inet_addr("10.0.0.66"), htons(static_cast<std::uint16_t>(r.Between(1, 65535)))};
      // The device's own address only once its transfer port is known:
      // before, any of its ports may answer, as a device may.
      if (block != 0 && r.Chance(0.5))
        from = {device.ip, r.Chance(0.5) ? device.port : htons(static_cast<std::uint16_t>(r.Between(1, 65535)))};
      Bytes d;
      switch (r.Below(5)) {
        case 0: d = device::AckPacket(block); break;
        case 1: d = device::AckPacket(static_cast<std::uint16_t>(block + 1)); break;
        case 2: d = device::ErrorPacket(0, "hijack"); break;
        case 3: d = {0, 4}; break;
        default: d.resize(r.Between(1, 20)); for (auto& b : d) b = static_cast<std::uint8_t>(r.Next()); break;
      }
      net.Inject(from, engine, std::move(d), Time(0));
    }
    net.After(Ms(r.Between(1, 2 * mean_gap + 1)), tick);
  };
  net.After(Ms(net.rng().Between(0, mean_gap)), tick);
}

class Checker {
 public:
  Checker(const Scenario& sc, const SimNetwork& net, const SimDevice& device, const Recorder& recorder,
          const UpgradeReport& report, const Bytes& image, Endpoint listen, bool cancel_ran)
      : sc_(sc), net_(net), device_(device), posted_(recorder.posted), report_(report), image_(image),
        listen_(listen), cancel_ran_(cancel_ran) {}

  std::vector<std::string> Check() {
    Destinations();
    Verdict();
    Notifications();
    Tries();
    Counts();
    return std::move(violations_);
  }

 private:
  void Fail(const std::string& what) { violations_.push_back(what); }

  // Never a datagram to another address or port: requests to port 69, the
  // data to the port that acknowledged the request, nothing else.
  void Destinations() {
    for (const auto& s : net_.engine_sends) {
      if (IsRequest(s.bytes)) {
        if (s.to != listen_) Fail("a request went to " + Describe(s.to));
        if (data_port_) Fail("a request went after the data had started");
      } else if (IsData(s.bytes)) {
        if (!data_port_) {
          data_port_ = s.to;
          first_data_at_ = s.at;
        }
        if (s.to != *data_port_) Fail("data went to " + Describe(s.to) + " after " + Describe(*data_port_));
      } else {
        Fail("the engine sent " + Describe(s.bytes));
      }
    }
    if (data_port_ && !device_.SessionAt(*data_port_)) Fail("the data went to a port no device session has");
    if (net_.sockets_opened != net_.sockets_closed) Fail("a socket was left open");
    if (net_.over_budget()) Fail("the run never ended (event budget spent)");
  }

  // Success only when the device holds the image byte for byte and
  // acknowledged its last block.
  void Verdict() {
    const bool upgraded = report_.outcome == UpgradeOutcome::Upgraded;
    const SimDevice::Session* session = data_port_ ? device_.SessionAt(*data_port_) : nullptr;
    if (upgraded) {
      if (!session || !session->complete) Fail("success, but the device has no whole image");
      else if (session->image != image_) Fail("success, but the device holds other bytes");
      else if (!session->acked_last) Fail("success, but the device never acknowledged the last block");
    }
    if (cancel_ran_ != (report_.outcome == UpgradeOutcome::Cancelled))
      Fail(std::string("a stop ") + (cancel_ran_ ? "was asked for" : "was not asked for") + ", the outcome is " +
           NameOf(report_.outcome));
    if (cancel_ran_)
      for (const auto& s : net_.engine_sends)
        if (s.at > *sc_.cancel_at) Fail("a datagram went after the stop");
    if (report_.elapsed > Bound()) Fail("the run took longer than its bound");
  }

  Time Bound() const {
    const auto packets = static_cast<std::int64_t>(image_.size() / 512 + 2);
    return packets * std::max<std::int64_t>(sc_.repeat_times, 1) * (kTry + kTick);
  }

  // The outcome's codes, progress never backwards and 100 only on success.
  void Notifications() {
    const bool upgraded = report_.outcome == UpgradeOutcome::Upgraded;
    std::uint32_t progress = 0;
    bool accepted_posted = false;
    for (std::size_t i = 0; i < posted_.size(); ++i) {
      const Posted& p = posted_[i];
      const bool last = i + 1 == posted_.size();
      if (p.code >= UPG_PROGRESS_FIRST && p.code <= UPG_PROGRESS_LAST) {
        if (p.code < progress) Fail("progress went back from " + std::to_string(progress));
        progress = p.code;
        if (!accepted_posted) Fail("progress before the acceptance");
      }
      if (p.code == UPG_ACCEPTED) accepted_posted = true;
      if ((p.code == UPG_SUCCESS || p.code == UPG_FAILED) && !last) Fail("a final code was not the last post");
    }
    const std::uint32_t final_code = posted_.empty() ? UPG_STATUS_TEXT : posted_.back().code;
    if (upgraded && final_code != UPG_SUCCESS) Fail("success without UPG_SUCCESS last");
    if (!upgraded && final_code != UPG_FAILED) Fail("a failure without UPG_FAILED last");
    if (upgraded != (progress == UPG_PROGRESS_LAST)) Fail("progress reached 100 without success, or success without 100");
    if (accepted_posted && !report_.accepted) Fail("UPG_ACCEPTED posted, but the report says not accepted");
    if (report_.accepted && !device_.accepted_a_request) Fail("accepted, but the device accepted no request");
    if (data_port_ && !accepted_posted) Fail("data went before UPG_ACCEPTED");
  }

  // Each try ends 5 s after its first send at the latest, and exactly then
  // when nothing answered; retry texts count 1, 2, ... up to the given tries.
  void Tries() {
    std::size_t send = 0;
    Time try_start{0};
    bool in_try = false;  // a send started a try that has not ended
    const Bytes* last_packet = nullptr;
    long last_k = 0;
    std::optional<RetryText> last_retry;
    for (const Posted& p : posted_) {
      // Sends up to this post, the ones at the same instant included.
      for (; send < net_.engine_sends.size() && net_.engine_sends[send].order < p.order; ++send) {
        const auto& s = net_.engine_sends[send];
        if (!last_packet || s.bytes != *last_packet) last_k = 0;
        if (!in_try || s.bytes != *last_packet) {
          try_start = s.at;
          in_try = true;
        }
        last_packet = &s.bytes;
      }
      if (p.code != UPG_STATUS_TEXT) continue;
      const auto retry = ParseRetry(p.text);
      if (!retry) continue;
      last_retry = retry;
      if (retry->n != sc_.repeat_times) Fail("a retry text over " + std::to_string(retry->n));
      if (retry->k != last_k + 1) Fail("retry " + std::to_string(retry->k) + " after " + std::to_string(last_k));
      if (retry->k > std::max<long>(sc_.repeat_times, 1)) Fail("more tries than given: " + p.text);
      last_k = retry->k;
      if (!in_try) {
        Fail("a retry text without a send: " + p.text);
        continue;
      }
      const Time took = p.at - try_start;
      // Waits are counted in whole milliseconds: a deadline is kept to
      // within one.
      if (took > kTry + kTick) Fail("a try lasted longer than 5 s: " + p.text);
      if (retry->reason == "device not response" && (took < kTry || took > kTry + kTick))
        Fail("\"device not response\" " + std::to_string(took.count() / 1000000) + " ms into its try");
      in_try = false;
    }
    const bool device_side = report_.outcome == UpgradeOutcome::TransferFailed ||
                             report_.outcome == UpgradeOutcome::NoAnswer || report_.outcome == UpgradeOutcome::Refused;
    if (device_side && (!last_retry || last_retry->k != std::max<long>(sc_.repeat_times, 1)))
      Fail("a failure before the given tries were spent");
  }

  // The report's counts and verdict agree with what the device saw.
  void Counts() {
    const TransferStats& st = report_.stats;
    if (st.packets_sent != net_.engine_sends.size())
      Fail("report: " + std::to_string(st.packets_sent) + " packets sent, the network saw " +
           std::to_string(net_.engine_sends.size()));
    long retry_texts = 0;
    for (const Posted& p : posted_) retry_texts += p.code == UPG_STATUS_TEXT && ParseRetry(p.text);
    if (st.retries != retry_texts) Fail("report: " + std::to_string(st.retries) + " retries, texts say " + std::to_string(retry_texts));
    if (report_.image_bytes != static_cast<std::int64_t>(image_.size())) Fail("report: wrong image size");
    const SimDevice::Session* session = data_port_ ? device_.SessionAt(*data_port_) : nullptr;
    const auto held = static_cast<std::int64_t>(session ? session->image.size() : 0);
    if (report_.outcome == UpgradeOutcome::Upgraded && st.bytes_acked != static_cast<std::int64_t>(image_.size()))
      Fail("report: success with " + std::to_string(st.bytes_acked) + " bytes acknowledged");
    if (st.bytes_acked > held || held > st.bytes_acked + 512)
      Fail("report: " + std::to_string(st.bytes_acked) + " bytes acknowledged, the device holds " + std::to_string(held));
    if (st.device_error) {
      const bool seen = std::any_of(net_.delivered_to_engine.begin(), net_.delivered_to_engine.end(), [&](const auto& d) {
        if (d.from.ip != listen_.ip || d.bytes.size() < 4 || d.bytes[0] != 0 || d.bytes[1] != 5) return false;
        const auto text_end = std::find(d.bytes.begin() + 4, d.bytes.end(), 0);
        return (d.bytes[2] << 8 | d.bytes[3]) == st.device_error->code &&
               std::string(d.bytes.begin() + 4, text_end) == st.device_error->message;
      });
      if (!seen) Fail("report: a device error the device's address never sent");
    }
    if (report_.outcome == UpgradeOutcome::Refused) {
      const bool answered = std::any_of(net_.delivered_to_engine.begin(), net_.delivered_to_engine.end(), [&](const auto& d) {
        return d.from.ip == listen_.ip && (!first_data_at_ || d.at <= *first_data_at_) &&
               !(d.bytes.size() >= 2 && d.bytes[0] == 0 && d.bytes[1] == 4);
      });
      if (!answered) Fail("refused, but nothing but acknowledgements came from the device");
    }
    if (report_.outcome == UpgradeOutcome::NoAnswer && report_.accepted) Fail("no answer, but accepted");
  }

  const Scenario& sc_;
  const SimNetwork& net_;
  const SimDevice& device_;
  const std::vector<Posted>& posted_;
  const UpgradeReport& report_;
  const Bytes& image_;
  Endpoint listen_;
  bool cancel_ran_;
  std::optional<Endpoint> data_port_;
  std::optional<Time> first_data_at_;
  std::vector<std::string> violations_;
};

}  // namespace

const char* NameOf(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::LocalFileError: return "local file error";
    case UpgradeOutcome::ImageRefused: return "image refused";
    case UpgradeOutcome::LocalNetworkError: return "local network error";
    case UpgradeOutcome::Refused: return "refused";
    case UpgradeOutcome::NoAnswer: return "no answer";
    case UpgradeOutcome::TransferFailed: return "transfer failed";
    case UpgradeOutcome::TransferRefused: return "transfer refused";
    case UpgradeOutcome::LateSessionFailed: return "late session failed";
    case UpgradeOutcome::Cancelled: return "cancelled";
    case UpgradeOutcome::Upgraded: return "upgraded";
  }
  return "?";
}

Scenario ScenarioOf(std::uint64_t seed) {
  Rng r(seed ^ 0x5EED5C4EDu);
  Scenario sc;
  // The worker refuses an empty image before anything is sent.
  switch (r.Below(4)) {
    case 0: sc.image_size = 1 + r.Below(1600); break;
    case 1: sc.image_size = 512 * (1 + r.Below(8)); break;  // the empty last block
    default: sc.image_size = 1 + r.Below(40 * 512); break;
  }
  sc.repeat_times = r.Chance(0.6) ? 3 : static_cast<std::int32_t>(r.Between(-1, 6));
  sc.adaptive = r.Chance(0.6);
  sc.wrong_password = r.Chance(0.04);
  const double level = static_cast<double>(r.Below(4)) / 3.0;  // clean .. hostile
  auto some = [&](double most) { return level * most * static_cast<double>(r.Below(1001)) / 1000.0; };
  Faults& f = sc.faults;
  f.drop = some(0.3);
  f.duplicate = some(0.2);
  f.latency = Ms(r.Between(0, 150));
  f.jitter = Ms(r.Below(static_cast<std::uint64_t>(2 * f.latency.count() / 1000000 + 1)));
  f.late = some(0.03);
  f.refuse = r.Chance(0.05) ? 0.01 : 0;
  f.truncate = some(0.05);
  f.corrupt = some(0.05);
  f.oversize = some(0.03);
  DeviceQuirks& d = sc.device;
  d.password = kPassword;
  d.erase = r.Chance(0.3) ? Ms(r.Between(0, 12000)) : Ms(r.Between(0, 50));
  d.write = r.Chance(0.3) ? Ms(r.Between(0, 1500)) : Ms(r.Between(0, 5));
  d.session_per_request = r.Chance(0.5);
  d.disk_full_at = r.Chance(0.05) ? static_cast<std::uint32_t>(r.Between(1, static_cast<std::int64_t>(sc.image_size / 512) + 1)) : 0;
  d.busy_error = some(0.1);
  d.malformed_ack = some(0.1);
  d.resend_after = r.Chance(0.4) ? Ms(r.Between(50, 3000)) : Time(0);
  d.resend_times = static_cast<int>(r.Between(1, 5));
  sc.strangers = r.Chance(0.4) ? level * 20 : 0;
  for (auto* times : {&sc.interrupts, &sc.spurious})
    if (r.Chance(0.2))
      for (auto n = r.Between(1, 3); n > 0; --n) times->push_back(Ms(r.Between(0, 20000)));
  if (r.Chance(0.08)) sc.cancel_at = Ms(r.Between(0, 20000));
  return sc;
}

Scenario CleanScenario(std::size_t image_size) {
  Scenario sc;
  sc.image_size = image_size;
  sc.faults.latency = Ms(10);
  sc.device.password = kPassword;
  return sc;
}

std::string Describe(const Scenario& sc) {
  std::ostringstream o;
  auto ms = [](Time t) { return std::to_string(t.count() / 1000000) + " ms"; };
  o << "image " << sc.image_size << " B, tries " << sc.repeat_times << (sc.adaptive ? ", adaptive" : ", plain")
    << (sc.wrong_password ? ", wrong password" : "") << "\nnetwork: drop " << sc.faults.drop << ", duplicate "
    << sc.faults.duplicate << ", latency " << ms(sc.faults.latency) << " + up to " << ms(sc.faults.jitter)
    << ", late " << sc.faults.late << ", refused " << sc.faults.refuse << ", cut " << sc.faults.truncate
    << ", corrupted " << sc.faults.corrupt << ", oversize " << sc.faults.oversize << ", strangers "
    << sc.strangers << "/s\ndevice: erase " << ms(sc.device.erase) << ", write " << ms(sc.device.write)
    << (sc.device.session_per_request ? ", a session per request" : ", one session")
    << ", disk full at block " << sc.device.disk_full_at << ", busy " << sc.device.busy_error << ", malformed "
    << sc.device.malformed_ack << ", re-acknowledges after " << ms(sc.device.resend_after) << " up to "
    << sc.device.resend_times << " times\nengine: " << sc.interrupts.size() << " interruptions, "
    << sc.spurious.size() << " empty wake-ups"
    << (sc.cancel_at ? ", stop at " + ms(*sc.cancel_at) : std::string());
  return o.str();
}

ScheduleResult RunSchedule(std::uint64_t seed, bool trace, const std::function<void(Scenario&)>& adjust) {
  Scenario sc = ScenarioOf(seed);
  if (adjust) adjust(sc);
  ScheduleResult result;
  result.seed = seed;

  SimNetwork net(seed, MakeEndpoint("10.0.0.1", 0));
  net.faults = sc.faults;
  net.lose_if = sc.lose_if;
  if (sc.on_engine_send) net.on_engine_send = [&](const Endpoint&, const Bytes& d) { sc.on_engine_send(net, d); };
  net.tracing = trace;
  if (trace) {
    std::istringstream lines(Describe(sc));
    for (std::string line; std::getline(lines, line);) net.trace.push_back("# " + line);
  }
  const Endpoint listen = MakeEndpoint(kDeviceIp, TFTP_PORT);
  SimDevice device(net, listen, sc.device);
  Bytes image(sc.image_size);
  Rng bytes(seed * 31 + 7);
  for (auto& b : image) b = static_cast<std::uint8_t>(bytes.Next());

  std::strcpy(UpgradeJob.szTargetIp, kDeviceIp);
  std::strcpy(UpgradeJob.szPassword, sc.wrong_password ? "wrong" : kPassword);
  std::strcpy(UpgradeJob.szTargetFile, "firmware.img");
  UpgradeJob.nRepeatTimes = sc.repeat_times;
  SetStatusText("");
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  SetAdaptiveRetransmit(sc.adaptive);
  Recorder recorder(net);
  UpgradeJob.hNotifyWnd.store(&recorder);
  std::vector<std::string> boxes;
  InstallMessageBox([&](const char* text) {
    boxes.push_back(text);
    net.Note(std::string("message box \"") + text + "\"");
  });

  std::function<void()> stranger_tick;
  StartStrangers(net, sc.strangers, listen, stranger_tick);
  for (Time t : sc.interrupts) net.InterruptAt(t);
  for (Time t : sc.spurious) net.SpuriousWakeAt(t);
  bool cancel_ran = false;
  if (sc.cancel_at)
    net.At(*sc.cancel_at, [&] {
      CancelUpgradeWorker();
      cancel_ran = true;
      net.Note("the user stops the run");
    });

  UpgradeReport report{};
  net::InstallNetwork(&net);
  WorkerOptions options;
  options.image = std::span<const std::uint8_t>(image);
  options.save_settings_on_success = false;
  options.on_ended = [&](const UpgradeReport& r) { report = r; };
  const bool started = StartUpgradeWorker(std::move(options));
  WaitUpgradeWorker();
  net::InstallNetwork(nullptr);
  InstallMessageBox(nullptr);
  UpgradeJob.hNotifyWnd.store(nullptr);

  result.outcome = report.outcome;
  result.posted = recorder.posted;
  result.sends = net.engine_sends;
  result.interruptions = net.interruptions;
  result.elapsed = report.elapsed;
  if (!started) {
    result.violations.push_back("the worker did not start");
  } else {
    result.violations = Checker(sc, net, device, recorder, report, image, listen, cancel_ran).Check();
  }
  if (trace) {
    net.trace.push_back("# outcome: " + std::string(NameOf(report.outcome)) + " after " +
                        std::to_string(report.elapsed.count() / 1000000) + " ms virtual, " +
                        std::to_string(net.events_run) + " events");
    result.trace = std::move(net.trace);
  }
  return result;
}

}  // namespace zelquist::sim
