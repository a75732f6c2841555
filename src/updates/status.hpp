#pragma once
// What the page learns about updates: the last status of the update cycle, and the state object
// that holds it together with the downloaded update waiting for its install.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace palvorn {

struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};
struct UpdateChecking {
  friend bool operator==(const UpdateChecking&, const UpdateChecking&) = default;
};
struct UpdateDownloading {
  std::string version;
  std::optional<std::uint8_t> percent;  // 0 to 100; none until the length is known
  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateUpToDate {
  friend bool operator==(const UpdateUpToDate&, const UpdateUpToDate&) = default;
};
struct UpdateError {
  std::string message;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// Tagged in JSON by the member "status"; an absent optional field is written as null.
using UpdateStatus =
    std::variant<UpdateIdle, UpdateChecking, UpdateDownloading, UpdateReady, UpdateUpToDate, UpdateError>;

// The answer form: compact, "status" first, then the fields in declaration order
// ({"status":"ready","version":"1.5.0","notes":null}). Appends to `out`.
void write_update_status(const UpdateStatus& status, std::string& out);
std::string update_status_text(const UpdateStatus& status);

// The event-data form: a JSON value, so its members come out sorted
// ({"notes":null,"status":"ready","version":"1.5.0"}).
nlohmann::json update_status_to_json(const UpdateStatus& status);

// The downloaded, verified release waiting for its install; defined by the update cycle.
struct PendingUpdate;

// Process-wide; created empty at start-up and reached through the state registry. The status
// and the pending update have one lock each, held only for a copy, a swap or a replacement and
// never together.
class Updates {
 public:
  // A copy of the last status; idle when none was set yet.
  UpdateStatus status_snapshot() const;
  // Replaces the stored status (the "update" event is the caller's business).
  void store_status(UpdateStatus status);

  bool has_pending() const;
  // Replaces whatever is pending (a null pointer clears it).
  void replace_pending(std::shared_ptr<PendingUpdate> update);
  // Takes the pending update out, leaving none.
  std::shared_ptr<PendingUpdate> take_pending();

  // True while a check runs; the swap to true decides which of two checks runs.
  std::atomic<bool> checking{false};

 private:
  mutable std::mutex status_mu_;
  std::optional<UpdateStatus> status_;
  mutable std::mutex pending_mu_;
  std::shared_ptr<PendingUpdate> pending_;
};

UpdateStatus update_status_snapshot(const Updates& updates);

}  // namespace palvorn
