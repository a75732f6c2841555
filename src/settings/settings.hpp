#pragma once
// The two user settings, their file "desktop-settings.json" and the process-wide store.
// The file is read once at setup; afterwards memory is the truth and every change rewrites
// the whole file through a temporary file and one rename. The writing happens on the blocking
// pool, so a burst of changes (a held zoom key) never waits for the disk on the event loop.

#include <condition_variable>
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
  // Waits for the pending save, which refers to this store.
  ~SettingsStore();

  // A copy of the current values, taken under the lock.
  Settings get() const;

  // The change protocol: take the lock, let `change` assign the field that changes, save,
  // release. The value is in effect at once; the save is queued and written by the blocking
  // pool, several quick changes coalescing into one write of the latest values. A failed save
  // is ignored; the new value stays in effect in memory and the old file on disk.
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

  // Blocks until every change made so far has been written (or its save has failed), writing
  // what is still queued on the calling thread. Every way out of the process that the client
  // controls calls it (the exit, the installer's start, a fatal error), so that no change that
  // was answered is lost with the process. Any thread.
  void flush();

 private:
  // Queues the current values for writing. Caller holds mu_.
  void save();
  // Blocking pool: writes the queued contents until none are left.
  void write_queued();
  // Writes the queued contents, if any.
  void write_pending();

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  Settings settings_;

  // The latest contents not yet written, and whether a writer runs; under write_mu_.
  std::mutex write_mu_;
  // Held across each write of the file.
  std::mutex file_mu_;
  std::condition_variable written_;
  std::optional<std::string> queued_;
  bool writing_ = false;
};

// Reads "desktop-settings.json" from `config_folder` (absent: defaults, no path). Never fails.
std::shared_ptr<SettingsStore> load_settings_store(const std::optional<std::filesystem::path>& config_folder);

// The setup step's load: builds the store from the app's configuration folder and registers it
// unless a SettingsStore is registered already. Returns the registered store.
std::shared_ptr<SettingsStore> load_settings(App& app);

// Sets the saved zoom on the web view unless it is within 0.001 of 1.0 or not a number.
void apply_saved_zoom(WebView& view, const SettingsStore& settings);

}  // namespace palvorn
