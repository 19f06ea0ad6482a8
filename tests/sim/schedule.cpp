// SPDX-License-Identifier: MIT
#include "tests/sim/schedule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "device/reply_packets.h"
#include "engine/message_box.h"
#include "engine/reply_wait.h"
#include "engine/retransmit_policy.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_options.h"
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
    if (net_.tracing) net_.Note(code == UPG_STATUS_TEXT ? "status \"" + posted.back().text + "\"" : "posted " + std::to_string(static_cast<std::int32_t>(code)));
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
bool IsError(const Bytes& d) { return d.size() >= 4 && d[0] == 0 && d[1] == 5; }
// What answers a write request: ACK 0 or an option acknowledgement.
bool IsAnswer(const Bytes& d) {
  return (d.size() >= 4 && d[0] == 0 && d[1] == 4 && d[2] == 0 && d[3] == 0) || (d.size() >= 2 && d[0] == 0 && d[1] == 6);
}
// What the request phase takes for the answer: an acknowledgement of any
// block, even one cut short, or an option acknowledgement.
bool ReadsAsAnswer(const Bytes& d) { return d.size() >= 2 && d[0] == 0 && (d[1] == 4 || d[1] == 6); }
std::uint16_t BlockOf(const Bytes& d) { return static_cast<std::uint16_t>(d[2] << 8 | d[3]); }

// Datagrams from other hosts, and in the data phase from the device's other
// ports: acknowledgements of the block in flight and the next, errors and
// junk, at random times, while the engine runs. Nothing from the device's
// address reads as the answer to a request (ACK 0, an option
// acknowledgement, an acknowledgement without a block): any port of the
// device may give that answer, and a client cannot tell it from a session's.
void StartStrangers(SimNetwork& net, double per_second, Endpoint device, const bool& engine_running,
                    std::function<void()>& tick) {
  if (per_second <= 0) return;
  const auto mean_gap = static_cast<std::int64_t>(1000.0 / per_second);
  tick = [&net, mean_gap, device, &tick, &engine_running] {
    if (!engine_running) return;
    Rng& r = net.rng();
    const Endpoint engine = net.engine_endpoint();
    std::uint16_t block = 0;
    for (auto s = net.engine_sends.rbegin(); s != net.engine_sends.rend(); ++s)
      if (IsData(s->bytes)) {
        block = BlockOf(s->bytes);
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
        default:
          d.resize(r.Between(1, 20));
          for (auto& b : d) b = static_cast<std::uint8_t>(r.Next());
          d[0] |= 1;  // never an opcode
          break;
      }
      const bool reads_as_answer = IsAnswer(d) || (d.size() < 4 && ReadsAsAnswer(d));
      if (from.ip != device.ip || !reads_as_answer) net.Inject(from, engine, std::move(d), Time(0));
    }
    net.After(Ms(r.Between(1, 2 * mean_gap + 1)), tick);
  };
  net.After(Ms(net.rng().Between(0, mean_gap)), tick);
}

class Checker {
 public:
  Checker(const Scenario& sc, const SimNetwork& net, const SimDevice& device, const Recorder& recorder,
          const UpgradeReport& report, const Bytes& image, Endpoint listen, bool cancel_ran, bool quiet)
      : sc_(sc), net_(net), device_(device), posted_(recorder.posted), report_(report), image_(image),
        listen_(listen), cancel_ran_(cancel_ran), quiet_(quiet) {}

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

  bool IsDataPort(Endpoint port) const { return std::find(data_ports_.begin(), data_ports_.end(), port) != data_ports_.end(); }

  // Whether `port` of the device answered a request to the engine before `at`.
  bool AnsweredBefore(Endpoint port, Time at) const {
    return std::any_of(net_.delivered_to_engine.begin(), net_.delivered_to_engine.end(),
                       [&](const auto& d) { return d.from == port && d.at <= at && ReadsAsAnswer(d.bytes); });
  }

  // Requests go to port 69 only, and only before the first data. Data goes
  // to ports of the device that answered a request, one transfer after
  // another, each from block 1; a second one only when the request went
  // more than once (a late session of the device). ERROR 5 goes only to
  // strangers (never port 69 nor a port that answered a request), ERROR 8
  // only to a port whose option acknowledgement was refused, ERROR 0 only
  // to a transfer port. Nothing else is sent.
  void Destinations() {
    for (const auto& s : net_.engine_sends) {
      if (IsRequest(s.bytes)) {
        if (s.to != listen_) Fail("a request went to " + Describe(s.to));
        if (!data_ports_.empty()) Fail("a request went after the data had started");
        if (requests_++ == 0) first_request_at_ = s.at;
        last_request_at_ = s.at;
      } else if (IsData(s.bytes)) {
        if (!data_ports_.empty() && data_ports_.back() == s.to) continue;
        if (IsDataPort(s.to)) {
          Fail("data went back to " + Describe(s.to) + " after " + Describe(data_ports_.back()));
          continue;
        }
        if (BlockOf(s.bytes) != 1) Fail("the transfer to " + Describe(s.to) + " began with " + Describe(s.bytes));
        if (!device_.SessionAt(s.to)) Fail("data went to " + Describe(s.to) + ", a port no device session has");
        else if (!AnsweredBefore(s.to, s.at)) Fail("data went to " + Describe(s.to) + " before it answered a request");
        if (data_ports_.empty()) first_data_at_ = s.at;
        data_ports_.push_back(s.to);
        transfer_starts_.push_back(s.order);
      } else if (IsError(s.bytes)) {
        const std::uint16_t code = BlockOf(s.bytes);
        const bool answered = s.to == listen_ || device_.answer_ports().count(s.to) > 0;
        if (code == 5 && answered) Fail("ERROR 5 went to the device's " + Describe(s.to));
        if (code == 8 && !device_.SentOptionAck(s.to)) Fail("ERROR 8 went to " + Describe(s.to) + ", which sent no option acknowledgement");
        if (code == 0 && !IsDataPort(s.to)) Fail("ERROR 0 went to " + Describe(s.to) + ", no transfer port");
        if (code != 0 && code != 5 && code != 8) Fail("the engine sent " + Describe(s.bytes));
      } else {
        Fail("the engine sent " + Describe(s.bytes));
      }
    }
    if (data_ports_.size() > 1 && requests_ < 2) Fail("data went to a second session, but the request went once");
    if (net_.sockets_opened != net_.sockets_closed) Fail("a socket was left open");
    if (net_.over_budget()) Fail("the run never ended (event budget spent)");
    if (!quiet_) Fail("the device never went quiet");
    // How long the device took to answer the first request: a late session
    // may take as long after the last request.
    for (const auto& d : net_.delivered_to_engine)
      if (d.from.ip == listen_.ip && IsAnswer(d.bytes) && requests_ > 0) {
        first_answer_delay_ = d.at - first_request_at_;
        break;
      }
  }

  // Success only when, once everything has settled, the device stores the
  // image byte for byte, and the session that wrote it acknowledged its
  // last block.
  void Verdict() {
    const bool upgraded = report_.outcome == UpgradeOutcome::Upgraded;
    // A copy the network made of a request opens a session the client may
    // never hear of (it answers after the client has gone): the client
    // listens on only for the copies it sent itself.
    const bool network_copied_a_request = device_.requests > requests_;
    // Nor can a client serve a session none of whose words reached it.
    const auto writer_heard = [&] {
      const auto writer = device_.writer();
      if (!writer) return true;
      const Endpoint port = device_.sessions()[*writer].port;
      return std::any_of(net_.delivered_to_engine.begin(), net_.delivered_to_engine.end(),
                         [&](const auto& d) { return d.from == port; });
    };
    if (upgraded && !network_copied_a_request && writer_heard()) {
      const Bytes& stored = device_.stored();
      const auto writer = device_.writer();
      const std::string by = writer ? " (written by session " + std::to_string(*writer) + " of " +
                                          std::to_string(device_.sessions().size()) + ")"
                                    : std::string();
      if (stored.empty() && !image_.empty()) Fail("success, but the device's stored image is empty" + by);
      else if (stored != image_)
        Fail("success, but the device stores other bytes: " + std::to_string(stored.size()) + " of " +
             std::to_string(image_.size()) + by);
      else if (!writer || !device_.sessions()[*writer].acked_last)
        Fail("success, but the device never acknowledged the last block" + by);
    }
    if (cancel_ran_ != (report_.outcome == UpgradeOutcome::Cancelled))
      Fail(std::string("a stop ") + (cancel_ran_ ? "was asked for" : "was not asked for") + ", the outcome is " +
           NameOf(report_.outcome));
    if (cancel_ran_)
      for (const auto& s : net_.engine_sends)
        if (s.at > *sc_.cancel_at) Fail("a datagram went after the stop");
    if (report_.elapsed > Bound()) Fail("the run took longer than its bound");
    if (SuccessPossible() && !upgraded)
      Fail(std::string("no success where nothing stood in its way: ") + NameOf(report_.outcome));
  }

  // Nothing stands in the way of success: no datagram is lost, cut or
  // damaged (copies and reordering are no obstacle), the password is
  // right, no stop is asked for, and the device takes the request, agrees
  // to the options or ignores them, takes every block, answers well within
  // a try and waits for data longer than one.
  bool SuccessPossible() const {
    const Faults& f = sc_.faults;
    const DeviceQuirks& d = sc_.device;
    const Time way = f.latency + f.jitter;
    const bool link = f.drop == 0 && f.late == 0 && f.refuse == 0 && f.truncate == 0 && f.corrupt == 0 &&
                      f.oversize == 0 && !sc_.lose_if && !sc_.lose_first_answer;
    const bool device = d.disk_full_at == 0 && d.busy_error == 0 && d.malformed_ack == 0 && d.stalls.empty() &&
                        (d.options == OptionAnswer::Agree || d.options == OptionAnswer::Ignore) &&
                        d.hold + d.hold_jitter + d.erase + 2 * way < kTry && d.write + 2 * way < kTry / 4 &&
                        d.timeout * (d.retries + 1) > kTry + 2 * way;  // it waits out a try for the data
    // With one try, blocks of a window that come out of order are repaired
    // only by the adaptive re-sends, and only while a datagram never
    // overtakes another by more than a one-way time (otherwise the device's
    // report of a gap reads as one about a copy sent before, and the
    // backed-off time-out may outlast the try).
    const bool repairs = sc_.repeat_times > 1 || f.jitter == Time(0) || (sc_.adaptive && f.jitter <= f.latency);
    return link && device && repairs && !sc_.wrong_password && !sc_.cancel_at && sc_.repeat_times >= 1 &&
           image_.size() > 0;
  }

  // Each transfer: a try per block and per try given; after it, when the
  // request went more than once, the wait for a late session: until the
  // last request plus the device's first answer time, and one try more.
  Time Bound() const {
    std::uint32_t block = 512;
    for (const Endpoint& port : data_ports_)
      if (const SimDevice::Session* s = device_.SessionAt(port)) block = std::min(block, s->block_size);
    const auto packets = static_cast<std::int64_t>(image_.size() / block + 2);
    const Time transfer = packets * std::max<std::int64_t>(sc_.repeat_times, 1) * (kTry + kTick);
    // The device's slowest answer took at most the request phase.
    const Time request_phase = std::max<std::int64_t>(sc_.repeat_times, 1) * (kTry + kTick);
    const Time listen = requests_ > 1 ? last_request_at_ + request_phase + kTry + kTick : Time(0);
    return static_cast<std::int64_t>(std::max<std::size_t>(data_ports_.size(), 1)) * (transfer + listen);
  }

  // The transfer a post belongs to: 0 before any data, 1 the first, ...
  std::size_t TransferOf(const Posted& p) const {
    return static_cast<std::size_t>(std::count_if(transfer_starts_.begin(), transfer_starts_.end(),
                                                  [&](std::uint64_t order) { return order < p.order; }));
  }

  // The outcome's codes, progress never backwards, 100 on success. A late
  // session's transfer posts its progress as quiet codes; the first
  // transfer's 100 may stand before a failure only when a late session
  // could have come (the request went more than once).
  void Notifications() {
    const bool upgraded = report_.outcome == UpgradeOutcome::Upgraded;
    std::uint32_t progress = 0, quiet = 0;
    std::size_t quiet_transfer = 0;
    bool accepted_posted = false;
    for (std::size_t i = 0; i < posted_.size(); ++i) {
      const Posted& p = posted_[i];
      const bool last = i + 1 == posted_.size();
      if (p.code >= UPG_PROGRESS_FIRST && p.code <= UPG_PROGRESS_LAST) {
        if (p.code < progress) Fail("progress went back from " + std::to_string(progress));
        progress = p.code;
        if (!accepted_posted) Fail("progress before the acceptance");
        if (TransferOf(p) > 1) Fail("progress " + std::to_string(p.code) + " posted during a late session's transfer");
      } else if (p.code > UPG_PROGRESS_QUIET && p.code <= UPG_PROGRESS_QUIET + UPG_PROGRESS_LAST) {
        const std::size_t transfer = TransferOf(p);
        if (transfer < 2) Fail("quiet progress " + std::to_string(p.code) + " without a late session's transfer");
        if (transfer == quiet_transfer && p.code < quiet) Fail("quiet progress went back from " + std::to_string(quiet));
        quiet_transfer = transfer;
        quiet = p.code;
      }
      if (p.code == UPG_ACCEPTED) accepted_posted = true;
      if ((p.code == UPG_SUCCESS || p.code == UPG_FAILED) && !last) Fail("a final code was not the last post");
    }
    const std::uint32_t final_code = posted_.empty() ? UPG_STATUS_TEXT : posted_.back().code;
    if (upgraded && final_code != UPG_SUCCESS) Fail("success without UPG_SUCCESS last");
    if (!upgraded && final_code != UPG_FAILED) Fail("a failure without UPG_FAILED last");
    if (upgraded && progress != UPG_PROGRESS_LAST) Fail("success without progress 100");
    if (!upgraded && progress == UPG_PROGRESS_LAST && requests_ < 2)
      Fail("progress reached 100 without success, and no late session could have come");
    if (accepted_posted && !report_.accepted) Fail("UPG_ACCEPTED posted, but the report says not accepted");
    if (report_.accepted && !device_.accepted_a_request) Fail("accepted, but the device accepted no request");
    if (!data_ports_.empty() && !accepted_posted) Fail("data went before UPG_ACCEPTED");
  }

  // Which try each send belongs to, for Tries: every request is one run of
  // tries (the plain request after a refusal of the options counts on),
  // each with its own bytes; a block, or a window of blocks sent together,
  // to one port is another.
  struct TryKey {
    std::int64_t run = -1;  // -1: no try (an error sent)
    std::int64_t attempt = -1;
  };
  std::vector<TryKey> TryKeys() const {
    std::vector<TryKey> keys(net_.engine_sends.size());
    std::vector<const Bytes*> requests;
    const SimNetwork::EngineSend* previous = nullptr;
    std::uint32_t burst = 0;
    std::int64_t burst_key = 0;
    bool copy_before = false;
    // A repair after a time-out (a burst whose first block went before)
    // may end with the next block never sent and its copy: the same try.
    std::map<Endpoint, std::uint16_t> highest;  // the highest block sent to each port
    bool repair = false, news_before = false;
    std::map<Endpoint, std::vector<SimNetwork::EngineRead>> reads;  // by the port they came from
    for (const SimNetwork::EngineRead& r : net_.engine_reads) reads[r.from].push_back(r);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& s = net_.engine_sends[i];
      if (IsRequest(s.bytes)) {
        auto it = std::find_if(requests.begin(), requests.end(), [&](const Bytes* b) { return *b == s.bytes; });
        if (it == requests.end()) it = requests.insert(requests.end(), &s.bytes);
        keys[i] = {0, it - requests.begin()};
      } else if (IsData(s.bytes)) {
        // The last block of a round shorter than the window goes twice at
        // once, its copy part of the same try and the round's end (a third
        // send of it starts another round).
        const auto& before = net_.engine_sends[i - (i > 0)];
        const SimDevice::Session* session = device_.SessionAt(s.to);
        const std::uint32_t window = session ? session->window_size : 1;
        // What the engine read from the port before this send: nothing
        // since the send before (a copy, or the block a repair carries), or
        // nothing at this instant (a burst its own timer sent, not an
        // answer).
        const std::vector<SimNetwork::EngineRead>& port_reads = reads[s.to];
        const auto reads_before = [&](std::uint64_t order) {
          return std::partition_point(port_reads.begin(), port_reads.end(),
                                      [order](const SimNetwork::EngineRead& r) { return r.order < order; });
        };
        const auto last_read = reads_before(s.order);
        const bool unprompted = i > 0 && reads_before(before.order) == last_read;
        const bool timed = last_read == port_reads.begin() || std::prev(last_read)->at < s.at;
        if (i > 0 && unprompted && !copy_before && (burst < window || news_before) && IsData(before.bytes) &&
            before.to == s.to && before.at == s.at && BlockOf(s.bytes) == BlockOf(before.bytes)) {
          keys[i] = keys[i - 1];
          burst = std::numeric_limits<std::uint32_t>::max();
          copy_before = true;
          news_before = false;
          continue;
        }
        const std::uint16_t block = BlockOf(s.bytes);
        const auto high = highest.find(s.to);
        const bool sent_before = high != highest.end() && static_cast<std::int16_t>(block - high->second) <= 0;
        const bool news = high != highest.end() && block == static_cast<std::uint16_t>(high->second + 1);
        if (!sent_before) highest[s.to] = block;
        const bool at_once = previous && previous->to == s.to && previous->at == s.at;
        copy_before = false;
        // (Its blocks may all have been refused by the network: then the
        // new block goes alone, on the timer.)
        const bool lone_news = !at_once && timed && previous && previous->to == s.to;
        if (news && window > 1 && !news_before && ((repair && at_once && unprompted) || lone_news)) {
          keys[i] = {1 + burst_key, 0};
          news_before = true;
          ++burst;
          previous = &s;
          continue;
        }
        news_before = false;
        // Blocks the local network refused between are part of the burst.
        const auto refused_between = [&] {
          const auto& all = net_.refused_sends;  // in the order they were tried
          const auto after = [](std::uint64_t order) { return [order](const auto& r) { return r.order <= order; }; };
          return std::count_if(std::partition_point(all.begin(), all.end(), after(previous->order)),
                               std::partition_point(all.begin(), all.end(), after(s.order)),
                               [&](const auto& r) { return r.to == s.to && IsData(r.bytes); });
        };
        const auto refused = at_once ? refused_between() : 0;
        const bool same_burst = at_once &&
                                block == static_cast<std::uint16_t>(BlockOf(previous->bytes) + 1 + refused) &&
                                burst + refused < window;
        if (!same_burst) {
          burst = 0;
          burst_key = static_cast<std::int64_t>(s.to.port) << 32 | static_cast<std::int64_t>(s.to.ip & 0xFFFF) << 16 |
                      block;
          repair = sent_before;
        }
        ++burst;
        previous = &s;
        keys[i] = {1 + burst_key, 0};
      }
    }
    return keys;
  }

  // Each try ends 5 s after its first send at the latest, and exactly then
  // when nothing answered; retry texts count 1, 2, ... up to the given tries.
  void Tries() {
    const std::vector<TryKey> keys = TryKeys();
    std::size_t send = 0;
    Time try_start{0};
    bool in_try = false;  // a send started a try that has not ended
    TryKey last;
    long last_k = 0;
    std::optional<RetryText> last_retry;
    for (const Posted& p : posted_) {
      // Sends up to this post, the ones at the same instant included.
      for (; send < net_.engine_sends.size() && net_.engine_sends[send].order < p.order; ++send) {
        const TryKey& key = keys[send];
        if (key.run < 0) continue;
        if (key.run != last.run) last_k = 0;
        if (!in_try || key.run != last.run || key.attempt != last.attempt) {
          try_start = net_.engine_sends[send].at;
          in_try = true;
        }
        last = key;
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
    if (device_side && !RefusedForGood() && (!last_retry || last_retry->k != std::max<long>(sc_.repeat_times, 1)))
      Fail("a failure before the given tries were spent");
  }

  // A device told the image's size that answers "disk full" has refused
  // for good: its one answer ends the attempt, with its words and no count.
  bool RefusedForGood() const {
    const auto& error = report_.stats.device_error;
    return report_.outcome == UpgradeOutcome::Refused && sc_.options.tell_size && error &&
           error->code == TFTP_ERROR_DISK_FULL;
  }

  // The report's counts and verdict agree with what the device saw.
  void Counts() {
    const TransferStats& st = report_.stats;
    if (st.packets_sent != net_.engine_sends.size())
      Fail("report: " + std::to_string(st.packets_sent) + " packets sent, the network saw " +
           std::to_string(net_.engine_sends.size()));
    long retry_texts = 0;
    for (const Posted& p : posted_) retry_texts += p.code == UPG_STATUS_TEXT && ParseRetry(p.text);
    if (RefusedForGood()) ++retry_texts;  // the last try, said without a count
    if (st.retries != retry_texts) Fail("report: " + std::to_string(st.retries) + " retries, texts say " + std::to_string(retry_texts));
    if (report_.image_bytes != static_cast<std::int64_t>(image_.size())) Fail("report: wrong image size");
    if (report_.outcome == UpgradeOutcome::Upgraded && st.bytes_acked != static_cast<std::int64_t>(image_.size()))
      Fail("report: success with " + std::to_string(st.bytes_acked) + " bytes acknowledged");
    // Acknowledged bytes are written; a session may have written a window
    // (and a block) more than it had acknowledged when the transfer stopped.
    bool agrees = data_ports_.empty() && st.bytes_acked == 0;
    std::string written;
    for (const Endpoint& port : data_ports_) {
      const SimDevice::Session* s = device_.SessionAt(port);
      if (!s) continue;
      written.append(" ").append(std::to_string(s->written));
      // A repair after a time-out may carry one block past the window.
      const std::int64_t slack = static_cast<std::int64_t>(s->window_size + (s->window_size > 1)) * s->block_size;
      agrees = agrees || (st.bytes_acked <= s->written && s->written <= st.bytes_acked + slack);
    }
    if (!agrees)
      Fail("report: " + std::to_string(st.bytes_acked) + " bytes acknowledged, the sessions wrote" +
           (written.empty() ? std::string(" nothing") : written));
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
    // Requests and served sessions as the network saw them (a late session
    // of the device gets the whole image again).
    if (st.write_requests != requests_)
      Fail("report: " + std::to_string(st.write_requests) + " write requests, the network saw " + std::to_string(requests_));
    std::uint64_t complete = 0;
    for (const Endpoint& port : data_ports_)
      if (const SimDevice::Session* s = device_.SessionAt(port); s && s->complete && s->acked_last) ++complete;
    if (static_cast<std::uint64_t>(st.sessions_served) > complete)
      Fail("report: " + std::to_string(st.sessions_served) + " sessions served, " + std::to_string(complete) +
           " got the whole image");
    if (report_.outcome == UpgradeOutcome::Upgraded && static_cast<std::size_t>(st.sessions_served) != data_ports_.size())
      Fail("report: success with " + std::to_string(st.sessions_served) + " sessions served of " +
           std::to_string(data_ports_.size()) + " the data went to");
  }

  const Scenario& sc_;
  const SimNetwork& net_;
  const SimDevice& device_;
  const std::vector<Posted>& posted_;
  const UpgradeReport& report_;
  const Bytes& image_;
  Endpoint listen_;
  bool cancel_ran_;
  bool quiet_;
  int requests_ = 0;
  Time first_request_at_{0}, last_request_at_{0}, first_answer_delay_{0};
  std::vector<Endpoint> data_ports_;            // in the order the transfers began
  std::vector<std::uint64_t> transfer_starts_;  // the order stamp of each first block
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
    default: break;
  }
  // An outcome added since: a failure of some kind.
  static const char* const kOther[] = {"outcome 8", "outcome 9", "outcome 10", "outcome 11", "outcome 12"};
  const auto n = static_cast<std::size_t>(outcome);
  return n >= 8 && n < 8 + std::size(kOther) ? kOther[n - 8] : "another outcome";
}

Scenario ScenarioOf(std::uint64_t seed) {
  Rng r(seed ^ 0x5EED5C4EDu);
  Scenario sc;
  // What the engine asks for: mostly nothing, else a block size, a window
  // or both, from the least to the most each allows.
  if (r.Chance(0.4)) {
    constexpr std::uint32_t kBlockSizes[] = {0, 8, 100, 512, 1024, 1428, 1468, 4096, 65464};
    constexpr std::uint32_t kWindowSizes[] = {0, 1, 2, 3, 4, 8, 16, 64};
    sc.options.block_size = r.Chance(0.2) ? static_cast<std::uint32_t>(r.Between(kMinBlockSize, kMaxBlockSize))
                                          : kBlockSizes[r.Below(std::size(kBlockSizes))];
    sc.options.window_size = r.Chance(0.2) ? static_cast<std::uint32_t>(r.Between(1, 100))
                                           : kWindowSizes[r.Below(std::size(kWindowSizes))];
  }
  const std::size_t block = sc.options.block_size ? sc.options.block_size : 512;
  // The worker refuses an empty image before anything is sent.
  switch (r.Below(4)) {
    case 0: sc.image_size = 1 + r.Below(1600); break;
    case 1: sc.image_size = block * (1 + r.Below(std::max<std::size_t>(1, std::min<std::size_t>(8, 20480 / block)))); break;  // the empty last block
    default: sc.image_size = 1 + r.Below(40 * 512); break;
  }
  // Tiny blocks: a few hundred of them say as much as thousands.
  sc.image_size = std::min(sc.image_size, 320 * block);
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
  sc.lose_first_answer = r.Chance(0.12);
  DeviceQuirks& d = sc.device;
  d.password = kPassword;
  // A session held up past the client's 5 s, or a long erase: the request
  // goes again, and a second session comes.
  d.hold = r.Chance(0.25) ? Ms(r.Between(3000, 9000)) : Ms(r.Between(0, 50));
  d.hold_jitter = r.Chance(0.3) ? Ms(r.Between(0, 3000)) : Time(0);
  d.erase = r.Chance(0.3) ? Ms(r.Between(0, 12000)) : Ms(r.Between(0, 50));
  d.write = r.Chance(0.3) ? Ms(r.Between(0, 1500)) : Ms(r.Between(0, 5));
  d.session_per_request = r.Chance(0.75);
  d.disk_full_at = r.Chance(0.05) ? static_cast<std::uint32_t>(r.Between(1, static_cast<std::int64_t>(sc.image_size / block) + 1)) : 0;
  d.busy_error = some(0.1);
  d.malformed_ack = some(0.1);
  // Re-sends a few times on a short timer, or never and gives up late.
  if (r.Chance(0.6)) {
    d.timeout = Ms(r.Between(300, 3000));
    d.retries = static_cast<int>(r.Between(1, 5));
  } else {
    d.timeout = Ms(r.Between(5000, 30000));
    d.retries = 0;
  }
  d.dally = Ms(r.Between(0, 2000));
  constexpr OptionAnswer kAnswers[] = {OptionAnswer::Agree, OptionAnswer::Agree, OptionAnswer::Agree,
                                       OptionAnswer::Agree, OptionAnswer::Ignore, OptionAnswer::Refuse};
  d.options = r.Chance(0.03) ? OptionAnswer::Greedy : kAnswers[r.Below(std::size(kAnswers))];
  d.smaller = r.Chance(0.3) ? 0.5 : 0;
  d.leave_out = r.Chance(0.2) ? 0.5 : 0;
  sc.strangers = r.Chance(0.4) ? level * 20 : 0;
  for (auto* times : {&sc.interrupts, &sc.spurious})
    if (r.Chance(0.2))
      for (auto n = r.Between(1, 3); n > 0; --n) times->push_back(Ms(r.Between(0, 20000)));
  if (r.Chance(0.08)) sc.cancel_at = Ms(r.Between(0, 20000));
  // Socket buffers that hold a few blocks or many: a larger window is cut.
  if (r.Chance(0.1)) sc.buffer_limit = static_cast<int>(r.Between(2000, 600000));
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
  constexpr const char* kAnswerNames[] = {"agreed", "ignored", "refused", "agreed larger than asked"};
  const DeviceQuirks& d = sc.device;
  o << "image " << sc.image_size << " B, tries " << sc.repeat_times << (sc.adaptive ? ", adaptive" : ", plain")
    << (sc.wrong_password ? ", wrong password" : "") << ", asks blksize " << sc.options.block_size << " windowsize "
    << sc.options.window_size << (sc.buffer_limit ? ", socket buffers of " + std::to_string(sc.buffer_limit) + " B" : std::string()) << "\nnetwork: drop " << sc.faults.drop << ", duplicate "
    << sc.faults.duplicate << ", latency " << ms(sc.faults.latency) << " + up to " << ms(sc.faults.jitter)
    << ", late " << sc.faults.late << ", refused " << sc.faults.refuse << ", cut " << sc.faults.truncate
    << ", corrupted " << sc.faults.corrupt << ", oversize " << sc.faults.oversize << ", strangers "
    << sc.strangers << "/s" << (sc.lose_first_answer ? ", the first answer lost" : "")
    << "\ndevice: held up " << ms(d.hold) << " + up to " << ms(d.hold_jitter) << ", erase " << ms(d.erase)
    << ", write " << ms(d.write) << (d.session_per_request ? ", a session per request" : ", one session per client")
    << ", disk full at block " << d.disk_full_at << ", busy " << d.busy_error << ", malformed "
    << d.malformed_ack << ", time-out " << ms(d.timeout) << " with " << d.retries << " re-sends, dally " << ms(d.dally) << ", options "
    << kAnswerNames[static_cast<int>(d.options)] << " (smaller " << d.smaller << ", left out " << d.leave_out
    << ")\nengine: " << sc.interrupts.size() << " interruptions, " << sc.spurious.size() << " empty wake-ups"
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
  if (sc.lose_first_answer)
    net.lose_if = [lose_if = sc.lose_if, device_ip = ::inet_addr(kDeviceIp), lost = false](
                      Endpoint from, Endpoint to, const Bytes& d) mutable {
      if (!lost && from.ip == device_ip && IsAnswer(d)) return lost = true;
      return lose_if && lose_if(from, to, d);
    };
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

  // Strangers and the user act only while the engine runs; the device and
  // the network run on after it.
  bool engine_running = true;
  std::function<void()> stranger_tick;
  StartStrangers(net, sc.strangers, listen, engine_running, stranger_tick);
  for (Time t : sc.interrupts) net.InterruptAt(t);
  for (Time t : sc.spurious) net.SpuriousWakeAt(t);
  bool cancel_ran = false;
  if (sc.cancel_at)
    net.At(*sc.cancel_at, [&] {
      if (!engine_running) return;
      CancelUpgradeWorker();
      cancel_ran = true;
      net.Note("the user stops the run");
    });

  UpgradeReport report{};
  net::InstallNetwork(&net);
  net::SetBufferLimit(sc.buffer_limit);
  SetRequestedOptions(sc.options);
  WorkerOptions options;
  options.image = std::span<const std::uint8_t>(image);
  options.save_settings_on_success = false;
  options.on_ended = [&](const UpgradeReport& r) { report = r; };
  const bool started = StartUpgradeWorker(std::move(options));
  WaitUpgradeWorker();
  engine_running = false;
  net::InstallNetwork(nullptr);
  net::SetBufferLimit(0);
  SetRequestedOptions({});
  InstallMessageBox(nullptr);
  UpgradeJob.hNotifyWnd.store(nullptr);
  // Every datagram still on its way arrives or is lost, and every session
  // the device opened runs to its close: what it stores then is what it
  // keeps.
  net.Note("the engine has ended; the network runs on until nothing is left");
  const bool quiet = net.RunUntilQuiet();

  result.outcome = report.outcome;
  result.posted = recorder.posted;
  result.sends = net.engine_sends;
  result.interruptions = net.interruptions;
  result.elapsed = report.elapsed;
  result.events = net.events_run;
  if (!started) {
    result.violations.push_back("the worker did not start");
  } else {
    result.violations = Checker(sc, net, device, recorder, report, image, listen, cancel_ran, quiet).Check();
  }
  for (const auto& s : net.engine_sends)
    if (IsData(s.bytes)) {
      const auto& order = device.started();
      const SimDevice::Session* first = device.SessionAt(s.to);
      const auto at = first ? std::find_if(order.begin(), order.end(),
                                           [&](std::size_t i) { return &device.sessions()[i] == first; })
                            : order.end();
      if (at != order.end()) result.late_sessions = static_cast<std::size_t>(order.end() - at - 1);
      break;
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
