/*
 * Writes an update status as JSON, either straight into a string or as a JSON value, and guards
 * the current status and the pending update of Updates. Both JSON forms take the tag from one
 * table and add the same members for each state, so a change to one must be made in the other. The
 * status and the pending update have separate mutexes, so reading one after the other can give
 * values from different moments.
 */
#include "updates/status.hpp"

#include <iterator>
#include <type_traits>
#include <utility>

namespace palvorn {
namespace {

using nlohmann::json;

// Texts may come from a server or an HTTP library; invalid UTF-8 must not make writing fail.
void append_string(std::string& out, const std::string& text) {
  // dump adds the quotes and escapes. The replace handler puts U+FFFD where the default one would
  // throw.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_member(std::string& out, const char* name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

// The variant's index selects the tag, so the table must follow the order of its alternatives. The
// assertion checks only that the counts agree.
const char* tag_of(const UpdateStatus& status) {
  static constexpr const char* kTags[] = {"idle", "checking", "downloading", "ready", "upToDate", "error"};
  static_assert(std::size(kTags) == std::variant_size_v<UpdateStatus>);
  return kTags[status.index()];
}

}  // namespace

// Appends to `out` without clearing it, so the object can be embedded in a longer text. Example:
// {"status":"downloading","version":"1.5.0","percent":35}, with null for an unknown percent.
void write_update_status(const UpdateStatus& status, std::string& out) {
  out += "{\"status\":\"";
  out += tag_of(status);
  out += '"';
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateDownloading>) {
          append_member(out, "version");
          append_string(out, s.version);
          append_member(out, "percent");
          out += s.percent ? std::to_string(*s.percent) : "null";
        } else if constexpr (std::is_same_v<S, UpdateReady>) {
          append_member(out, "version");
          append_string(out, s.version);
          append_member(out, "notes");
          append_optional(out, s.notes);
        } else if constexpr (std::is_same_v<S, UpdateError>) {
          append_member(out, "message");
          append_string(out, s.message);
        }
      },
      status);
  out += '}';
}

std::string update_status_text(const UpdateStatus& status) {
  std::string out;
  write_update_status(status, out);
  return out;
}

// Strings are stored as they are here, so invalid UTF-8 matters only when the value is dumped.
json update_status_to_json(const UpdateStatus& status) {
  json data = json::object();
  data["status"] = tag_of(status);
  std::visit(
      [&data](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateDownloading>) {
          data["version"] = s.version;
          data["percent"] = s.percent ? json(*s.percent) : json(nullptr);
        } else if constexpr (std::is_same_v<S, UpdateReady>) {
          data["version"] = s.version;
          data["notes"] = s.notes ? json(*s.notes) : json(nullptr);
        } else if constexpr (std::is_same_v<S, UpdateError>) {
          data["message"] = s.message;
        }
      },
      status);
  return data;
}

// Returns a copy made under the lock, and idle as long as no status has been stored.
UpdateStatus Updates::status_snapshot() const {
  std::lock_guard lock(status_mu_);
  return status_.value_or(UpdateIdle{});
}

void Updates::store_status(UpdateStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

// The answer can be outdated once the lock is released; to act on the update, call take_pending
// and test its result for null.
bool Updates::has_pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_ != nullptr;
}

void Updates::replace_pending(std::shared_ptr<PendingUpdate> update) {
  std::shared_ptr<PendingUpdate> previous;
  {
    std::lock_guard lock(pending_mu_);
    previous = std::exchange(pending_, std::move(update));
  }
  // `previous` (an installer in memory) is freed here, outside the lock.
}

// Taking and clearing happen under one lock, so of two competing callers one gets the update and
// the other null.
std::shared_ptr<PendingUpdate> Updates::take_pending() {
  std::lock_guard lock(pending_mu_);
  return std::exchange(pending_, nullptr);
}

UpdateStatus update_status_snapshot(const Updates& updates) { return updates.status_snapshot(); }

}  // namespace palvorn
