// SPDX-License-Identifier: MIT
#include "settings/settings.h"

#include <cstdint>
#include <cstring>

#include "engine/retransmit_policy.h"
#include "engine/upgrade_job.h"
#include "settings/registry_store.h"

namespace zelquist {

using settings::RegKey;
using settings::RegValue;

namespace {

// A stored value larger than the field leaves the field as it was; one that
// fits is copied as stored, whatever its type.
void QueryInto(const std::vector<settings::NamedValue>& stored, const char* name, void* field, std::size_t capacity) {
  std::optional<RegValue> value = settings::FindValue(stored, name);
  if (!value || value->data.size() > capacity) return;
  std::memcpy(field, value->data.data(), value->data.size());
}

template <std::size_t N>
void QueryText(const std::vector<settings::NamedValue>& stored, const char* name, char (&field)[N]) {
  QueryInto(stored, name, field, N);
  field[N - 1] = '\0';  // a full-size text without its NUL keeps 255 characters
}

RegValue TextValue(const std::string& text) {
  RegValue v{settings::REG_SZ, {text.begin(), text.end()}};
  v.data.push_back(0);  // stored with its NUL
  return v;
}

template <std::size_t N>
std::string TextOf(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// The key file is read once, so a save running meanwhile is seen whole or
// not at all, never as a mix of old and new values.
void QueryAll(const RegKey& key) {
  const std::vector<settings::NamedValue> stored = key.Values();
  QueryText(stored, "TARGET_IP", UpgradeJob.szTargetIp);
  QueryText(stored, "TARGET_FILE", UpgradeJob.szTargetFile);
  QueryInto(stored, "REPEAT_TIMES", &UpgradeJob.nRepeatTimes, sizeof UpgradeJob.nRepeatTimes);
  // Set by hand only, never saved: 0 turns the adaptive data phase off.
  std::uint32_t adaptive = 1;
  QueryInto(stored, "ADAPTIVE_RETRANSMIT", &adaptive, sizeof adaptive);
  SetAdaptiveRetransmit(adaptive != 0);
}

}  // namespace

void LoadSettings() {
  if (std::optional<RegKey> key = RegKey::Open(kSettingsKey))
    QueryAll(*key);
  else
    RegKey::Create(kSettingsKey);  // nothing to read from a new key
}

void ReadSettings() {
  if (std::optional<RegKey> key = RegKey::Open(kSettingsKey)) QueryAll(*key);
}

SavedSettings SettingsFromJob() {
  return {TextOf(UpgradeJob.szTargetIp), TextOf(UpgradeJob.szTargetFile), UpgradeJob.nRepeatTimes};
}

bool SaveSettings(const SavedSettings& values) {
  std::optional<RegKey> key = RegKey::Open(kSettingsKey);
  return key && key->SetValues({{"TARGET_IP", TextValue(values.target_ip)},
                                {"TARGET_FILE", TextValue(values.target_file)},
                                {"REPEAT_TIMES", settings::DwordValue(static_cast<std::uint32_t>(values.repeat_times))}});
}

void SaveSettings() { SaveSettings(SettingsFromJob()); }

}  // namespace zelquist
