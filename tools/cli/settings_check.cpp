/*
 * Saves the three settings and then reads them back through a freshly opened key, because
 * SaveSettings reports no result. TextValue builds the expected bytes of a string value, and Holds
 * compares the stored type and bytes with them.
 */
#include "tools/cli/settings_check.h"

#include <cstring>
#include <optional>

#include "settings/registry_store.h"

namespace zelquist::cli {

namespace {

settings::RegValue TextValue(const std::string& text) {
  settings::RegValue v{settings::REG_SZ, {}};
  v.data.assign(text.begin(), text.end());
  // String values are stored with their terminating NUL, so the expected bytes must include it for
  // the comparison to match.
  v.data.push_back(0);
  return v;
}

bool Holds(const settings::RegKey& key, const char* name, const settings::RegValue& expected) {
  const std::optional<settings::RegValue> stored = key.Query(name);
  return stored && stored->type == expected.type && stored->data == expected.data;
}

}  // namespace

bool SaveSettingsChecked(const SavedSettings& values) {
  settings::RegKey::Create(SETTINGS_KEY);  // asked to store: make the key on first use
  SaveSettings(values);
  const std::optional<settings::RegKey> key = settings::RegKey::Open(SETTINGS_KEY);
  // Stops at the first missing or different value; a key that cannot be reopened also counts as a
  // failure.
  return key && Holds(*key, "TARGET_IP", TextValue(values.target_ip)) &&
         Holds(*key, "TARGET_FILE", TextValue(values.target_file)) &&
         Holds(*key, "REPEAT_TIMES", settings::DwordValue(static_cast<std::uint32_t>(values.repeat_times)));
}

}  // namespace zelquist::cli
