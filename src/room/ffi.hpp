#pragma once
// The room library's C interface: loading, requests, and routing of its callbacks.
// Internal to the room layer (it speaks protobuf); the rest of the client sees room.hpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "livekit_ffi.pb.h"
#include "room/room.hpp"
#include "runtime/sync.hpp"
#include "util/result.hpp"

namespace palvorn::room::detail {

namespace pb = livekit::proto;

using EventPtr = std::shared_ptr<const pb::FfiEvent>;

// Owns one library handle and drops it exactly once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::uint64_t id) : id_(id) {}
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  std::uint64_t id() const { return id_; }
  void reset();

 private:
  std::uint64_t id_ = 0;
};

class Ffi {
 public:
  // The process-wide library, loaded on first call; the same outcome on every later call.
  static Result<Ffi*> instance();

  // A synchronous request; the library's immediate answer.
  Result<pb::FfiResponse> request(const pb::FfiRequest& req);

  // An asynchronous request: `fill` writes the request with the async id it is given; the
  // task completes with the callback event that carries that id. `keep` stays alive until the
  // callback arrives (for memory the library reads while the request runs).
  template <class Fill>
  rt::Task<Result<EventPtr>> call(Fill fill, std::shared_ptr<void> keep = {}) {
    const std::uint64_t id = next_async_id();
    auto slot = expect(id, std::move(keep));
    // If this task is abandoned before it takes the answer (a caller's time-out), whatever
    // the answer hands over is given back, whether it came already or comes later.
    struct Unclaim {
      Ffi* ffi;
      std::uint64_t id;
      std::shared_ptr<Slot> slot;
      bool taken = false;
      bool sent = false;
      ~Unclaim() {
        if (!taken) ffi->abandon(id, slot, sent);
      }
    } unclaim{this, id, slot};
    pb::FfiRequest req;
    fill(req, id);
    auto res = request(req);
    if (!res) co_return Error{res.error()};
    unclaim.sent = true;
    auto ev = co_await slot->waiter.receive();
    unclaim.taken = ev.has_value();
    if (!ev) co_return Error{"room library stopped"};
    co_return std::move(*ev);
  }

  // The same for a thread of its own that may block (the sound thread): the request goes out
  // from the calling thread and the library's thread hands the answer straight to it, with no
  // task on the workers in between. Empty when `stop` was set first (looked at every `slice`);
  // `keep` then stays until the answer comes, as for any wait given up.
  template <class Fill>
  std::optional<Result<EventPtr>> call_blocking(Fill fill, std::shared_ptr<void> keep,
                                                const std::atomic<bool>& stop,
                                                std::chrono::milliseconds slice) {
    const std::uint64_t id = next_async_id();
    auto slot = expect(id, std::move(keep), true);
    pb::FfiRequest req;
    fill(req, id);
    auto res = request(req);
    if (!res) {
      abandon(id, slot, false);
      return Result<EventPtr>{Error{res.error()}};
    }
    std::unique_lock lock(slot->mu);
    while (!slot->delivered && !slot->failed) {
      if (stop.load()) {
        lock.unlock();
        abandon(id, slot, true);
        return std::nullopt;
      }
      slot->answered.wait_for(lock, slice);
    }
    if (!slot->delivered) return Result<EventPtr>{Error{"room library stopped"}};
    return Result<EventPtr>{std::move(slot->delivered)};
  }

  // A request whose answer nobody waits for. It still carries an async id of ours: left
  // unset, the library would pick one from its own counter, and its answer could then be
  // taken for the answer to one of our waiting requests.
  template <class Fill>
  void send_unawaited(Fill fill) {
    pb::FfiRequest req;
    fill(req, next_async_id());
    (void)request(req);
  }

  void drop_handle(std::uint64_t id);

  // Routes this room's events into `events` until `detach_room`; events before the room
  // was attached are held by the library until it is told we are ready.
  void attach_room(std::uint64_t room_handle, RoomEvents events);
  void detach_room(std::uint64_t room_handle);

 private:
  // Where one asynchronous answer meets the task that waits for it.
  struct Slot {
    rt::Channel<EventPtr> waiter{1};
    std::mutex mu;
    EventPtr delivered;
    bool abandoned = false;
    // A thread waits (call_blocking) rather than a task: the answer is signalled, not sent.
    bool direct = false;
    bool failed = false;
    std::condition_variable answered;
  };
  struct Pending {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<void> keep;
  };

  Ffi() = default;
  std::uint64_t next_async_id();
  std::shared_ptr<Slot> expect(std::uint64_t id, std::shared_ptr<void> keep, bool direct = false);
  // `sent`: the library has the request, so what `keep` holds must outlive the wait until the
  // answer comes.
  void abandon(std::uint64_t id, const std::shared_ptr<Slot>& slot, bool sent);
  void give_back(EventPtr ev);
  static void on_event(const std::uint8_t* data, std::size_t len);
  void dispatch(const std::uint8_t* data, std::size_t len);
  void route_room_event(const pb::RoomEvent& ev);
  void handle_logs(const pb::LogBatch& logs);
  // After a library panic: every wait fails and every room's event stream ends. What the
  // library may still read for a request stays until that request is answered.
  void fail_pending();

  friend struct FfiTestProbe;

  using InitFn = void (*)(void (*)(const std::uint8_t*, std::size_t), bool, const char*, const char*);
  using RequestFn = std::uint64_t (*)(const std::uint8_t*, std::size_t, const std::uint8_t**, std::size_t*);
  using DropFn = bool (*)(std::uint64_t);

  RequestFn request_ = nullptr;
  DropFn drop_ = nullptr;
  bool show_logs_ = false;

  std::mutex mu_;
  std::uint64_t last_async_id_ = 0;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::unordered_map<std::uint64_t, RoomEvents> rooms_;

  static Result<Ffi*> load();
};

extern const char* const kLibraryFile;

// Where the library is looked for, all relative to the executable at `exe`: a "lib/palvorn"
// folder beside it (a bundle, and the build's own executables), then the package's library
// folder "../lib/palvorn". Nothing outside the program's own tree is searched.
std::vector<std::filesystem::path> room_library_dirs(const std::filesystem::path& exe);

// The first of `dirs` that holds the library, or an error naming every place looked at.
Result<std::filesystem::path> find_room_library(const std::vector<std::filesystem::path>& dirs);

// Every owned handle inside a message, so that handles nobody adopts are dropped.
void collect_owned_handles(const google::protobuf::Message& msg, std::vector<std::uint64_t>& out);

// A log line of the library with URL queries and bearer tokens cut out.
std::string redact_log_text(std::string text);

}  // namespace palvorn::room::detail
