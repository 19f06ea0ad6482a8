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
void QueryInto(const RegKey& key, const char* name, void* field, std::size_t capacity) {
  std::optional<RegValue> value = key.Query(name);
  if (!value || value->data.size() > capacity) return;
  std::memcpy(field, value->data.data(), value->data.size());
}

template <std::size_t N>
void QueryText(const RegKey& key, const char* name, char (&field)[N]) {
  QueryInto(key, name, field, N);
  field[N - 1] = '\0';  // a full-size text without its NUL keeps 255 characters
}

RegValue TextValue(const char* text) {
  RegValue v{settings::REG_SZ, {}};
  v.data.assign(text, text + std::strlen(text) + 1);
  return v;
}

void QueryAll(const RegKey& key) {
  QueryText(key, "TARGET_IP", UpgradeJob.szTargetIp);
  QueryText(key, "TARGET_FILE", UpgradeJob.szTargetFile);
  QueryInto(key, "REPEAT_TIMES", &UpgradeJob.nRepeatTimes, sizeof UpgradeJob.nRepeatTimes);
  // Set by hand only, never saved: 0 turns the adaptive data phase off.
  std::uint32_t adaptive = 1;
  QueryInto(key, "ADAPTIVE_RETRANSMIT", &adaptive, sizeof adaptive);
  SetAdaptiveRetransmit(adaptive != 0);
}

}  // namespace

void LoadSettings() {
  if (std::optional<RegKey> key = RegKey::Open(SETTINGS_KEY))
    QueryAll(*key);
  else
    RegKey::Create(SETTINGS_KEY);  // nothing to read from a new key
}

void ReadSettings() {
  if (std::optional<RegKey> key = RegKey::Open(SETTINGS_KEY)) QueryAll(*key);
}

SavedSettings SettingsFromJob() { return {UpgradeJob.szTargetIp, UpgradeJob.szTargetFile, UpgradeJob.nRepeatTimes}; }

void SaveSettings() { SaveSettings(SettingsFromJob()); }

void SaveSettings(const SavedSettings& values) {
  std::optional<RegKey> key = RegKey::Open(SETTINGS_KEY);
  if (!key) return;
  key->Set("TARGET_IP", TextValue(values.target_ip.c_str()));
  key->Set("TARGET_FILE", TextValue(values.target_file.c_str()));
  key->Set("REPEAT_TIMES", settings::DwordValue(static_cast<std::uint32_t>(values.repeat_times)));
}

}  // namespace zelquist
