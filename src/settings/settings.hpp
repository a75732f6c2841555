#pragma once
// The two user settings, their file "desktop-settings.json" and the process-wide store.
// The file is read once at setup; afterwards memory is the truth and every change rewrites
// the whole file through a temporary file and one rename.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"

namespace palvorn {

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";

struct Settings {
  bool minimize_to_tray = true;
  double zoom = 1.0;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Strict reader: any fault in `bytes` (not JSON, wrong type, duplicate key, too deep, trailing
// characters, a byte-order mark, ...) gives both defaults; a missing key gives its default.
// Never throws.
Settings parse_settings(std::string_view bytes);

// The exact file contents: four lines joined by LF, no LF at the end.
std::string settings_to_json(bool minimize_to_tray, double zoom);

// `path` with its extension replaced by "json.tmp" (desktop-settings.json.tmp).
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

class SettingsStore {
 public:
  // `path` is the full path of the settings file, absent when no configuration folder is known
  // (then nothing is ever written).
  SettingsStore(std::optional<std::filesystem::path> path, Settings settings)
      : path_(std::move(path)), settings_(settings) {}

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the current values, taken under the lock.
  Settings get() const;

  // The change protocol: take the lock, let `change` assign the field that changes, save,
  // release. A failed save is ignored; the new value stays in effect in memory.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard lock(mu_);
    change(settings_);
    save();
  }
  void set_minimize_to_tray(bool on) {
    update([on](Settings& s) { s.minimize_to_tray = on; });
  }
  void set_zoom(double zoom) {
    update([zoom](Settings& s) { s.zoom = zoom; });
  }

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  // Writes the current values to the file; every error is ignored. Caller holds mu_.
  void save();

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  Settings settings_;
};

// Reads "desktop-settings.json" from `config_folder` (absent: defaults, no path). Never fails.
std::shared_ptr<SettingsStore> load_settings_store(const std::optional<std::filesystem::path>& config_folder);

// The setup step's load: builds the store from the app's configuration folder and registers it
// unless a SettingsStore is registered already. Returns the registered store.
std::shared_ptr<SettingsStore> load_settings(App& app);

// Sets the saved zoom on the web view unless it is within 0.001 of 1.0 or not a number.
void apply_saved_zoom(WebView& view, const SettingsStore& settings);

}  // namespace palvorn
