#include "room/ffi.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace palvorn::room::detail {

const char* const kLibraryFile = "rtc-node.linux-x64-gnu.node";

namespace {

constexpr const char* kShimFile = "libpalvorn_napi_shim.so";

// Set before the library is initialised, so its first callbacks already find us.
std::atomic<Ffi*> g_ffi{nullptr};

std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

const char* level_name(pb::LogLevel level) {
  switch (level) {
    case pb::LOG_ERROR:
      return "error";
    case pb::LOG_WARN:
      return "warn";
    case pb::LOG_INFO:
      return "info";
    case pb::LOG_DEBUG:
      return "debug";
    case pb::LOG_TRACE:
      return "trace";
  }
  return "log";
}

// The sub-message set in the event's oneof, if any.
const google::protobuf::Message* oneof_payload(const pb::FfiEvent& ev) {
  const auto* desc = ev.GetDescriptor();
  const auto* refl = ev.GetReflection();
  const auto* oneof = desc->FindOneofByName("message");
  if (!oneof) return nullptr;
  const auto* field = refl->GetOneofFieldDescriptor(ev, oneof);
  if (!field || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return nullptr;
  return &refl->GetMessage(ev, field);
}

std::optional<std::uint64_t> async_id_of(const google::protobuf::Message& payload) {
  const auto* field = payload.GetDescriptor()->FindFieldByName("async_id");
  if (!field || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT64) return std::nullopt;
  const auto* refl = payload.GetReflection();
  if (!refl->HasField(payload, field)) return std::nullopt;
  return refl->GetUInt64(payload, field);
}

}  // namespace

void Handle::reset() {
  if (const auto id = std::exchange(id_, 0); id != 0) {
    if (auto ffi = Ffi::instance()) ffi.value()->drop_handle(id);
  }
}

void collect_owned_handles(const google::protobuf::Message& msg, std::vector<std::uint64_t>& out) {
  const auto* desc = msg.GetDescriptor();
  if (desc == pb::FfiOwnedHandle::descriptor()) {
    const auto& h = static_cast<const pb::FfiOwnedHandle&>(msg);
    if (h.has_id() && h.id() != 0) out.push_back(h.id());
    return;
  }
  const auto* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = refl->FieldSize(msg, f); i < n; ++i) {
        collect_owned_handles(refl->GetRepeatedMessage(msg, f, i), out);
      }
    } else {
      collect_owned_handles(refl->GetMessage(msg, f), out);
    }
  }
}

std::string redact_log_text(std::string text) {
  // A query may carry a join request or a token; a bearer header carries the token.
  for (std::size_t q = text.find('?'); q != std::string::npos; q = text.find('?', q + 1)) {
    std::size_t end = text.find_first_of(" \t\r\n\"'>)", q + 1);
    if (end == std::string::npos) end = text.size();
    text.replace(q + 1, end - q - 1, "…");
  }
  for (const std::string key : {"Bearer ", "bearer ", "token="}) {
    for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + key.size())) {
      std::size_t start = p + key.size();
      std::size_t end = text.find_first_of(" \t\r\n\"',&", start);
      if (end == std::string::npos) end = text.size();
      text.replace(start, end - start, "…");
    }
  }
  return text;
}

std::vector<std::filesystem::path> room_library_dirs(const std::filesystem::path& exe) {
  const auto dir = exe.parent_path();
  return {dir / "lib" / "palvorn", dir.parent_path() / "lib" / "palvorn"};
}

Result<std::filesystem::path> find_room_library(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& d : dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(d / kLibraryFile, ec)) return d;
  }
  std::string where;
  for (const auto& d : dirs) where += (where.empty() ? "" : ", ") + (d / kLibraryFile).string();
  return Error{"room library not found: " + (where.empty() ? std::string(kLibraryFile) : where)};
}

Result<Ffi*> Ffi::instance() {
  static const Result<Ffi*> loaded = load();
  return loaded;
}

Result<Ffi*> Ffi::load() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"room library not found: the program's own location is unknown"};
  auto found = find_room_library(room_library_dirs(exe));
  if (!found) return Error{found.error()};
  const auto dir = found.value();
  // The shim must come first and be global: the library binds its Node-API references when
  // it loads, and finds them there.
  if (!dlopen((dir / kShimFile).c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    return Error{"room library shim could not be loaded: " + dl_error()};
  }
  void* lib = dlopen((dir / kLibraryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Error{"room library could not be loaded: " + dl_error()};

  auto init = reinterpret_cast<InitFn>(dlsym(lib, "livekit_ffi_initialize"));
  auto request = reinterpret_cast<RequestFn>(dlsym(lib, "livekit_ffi_request"));
  auto drop = reinterpret_cast<DropFn>(dlsym(lib, "livekit_ffi_drop_handle"));
  if (!init || !request || !drop) return Error{"room library lacks its C interface"};

  // Lives for the rest of the process: the library's threads may call back at any time.
  auto* ffi = new Ffi();
  ffi->request_ = request;
  ffi->drop_ = drop;
  const char* debug = std::getenv("PALVORN_ROOM_DEBUG");
  ffi->show_logs_ = debug && *debug && std::string(debug) != "0";
  g_ffi.store(ffi);
  // Logs are handed to us rather than printed: stderr carries only the client's own lines.
  init(&Ffi::on_event, true, "cpp", PALVORN_VERSION);
  return ffi;
}

Result<pb::FfiResponse> Ffi::request(const pb::FfiRequest& req) {
  std::string bytes;
  if (!req.SerializeToString(&bytes)) return Error{"room request could not be encoded"};
  const std::uint8_t* res = nullptr;
  std::size_t res_len = 0;
  const std::uint64_t owner =
      request_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &res, &res_len);
  if (owner == 0) return Error{"room library refused the request"};
  pb::FfiResponse out;
  const bool ok = out.ParseFromArray(res, static_cast<int>(res_len));
  drop_(owner);  // the answer's memory belongs to this handle
  if (!ok) return Error{"room library answer could not be decoded"};
  return out;
}

void Ffi::drop_handle(std::uint64_t id) {
  if (id != 0) drop_(id);
}

std::uint64_t Ffi::next_async_id() {
  std::lock_guard lock(mu_);
  return ++last_async_id_;
}

std::shared_ptr<Ffi::Slot> Ffi::expect(std::uint64_t id, std::shared_ptr<void> keep, bool direct) {
  auto slot = std::make_shared<Slot>();
  slot->direct = direct;
  std::lock_guard lock(mu_);
  pending_[id] = Pending{slot, std::move(keep)};
  return slot;
}

void Ffi::abandon(std::uint64_t id, const std::shared_ptr<Slot>& slot, bool sent) {
  Pending gone;
  {
    std::lock_guard lock(mu_);
    // Memory the library may still be reading stays alive: the entry then goes when the
    // answer arrives (dispatch finds the slot abandoned).
    auto it = pending_.find(id);
    if (it != pending_.end() && (!sent || !it->second.keep)) {
      gone = std::move(it->second);
      pending_.erase(it);
    }
  }
  EventPtr ev;
  {
    std::lock_guard lock(slot->mu);
    slot->abandoned = true;
    ev = std::move(slot->delivered);
  }
  if (ev) give_back(std::move(ev));
}

void Ffi::attach_room(std::uint64_t room_handle, RoomEvents events) {
  std::lock_guard lock(mu_);
  rooms_[room_handle] = std::move(events);
}

void Ffi::detach_room(std::uint64_t room_handle) {
  RoomEvents events;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room_handle);
    if (it == rooms_.end()) return;
    events = std::move(it->second);
    rooms_.erase(it);
  }
  events->end();
}

void Ffi::on_event(const std::uint8_t* data, std::size_t len) {
  if (auto* ffi = g_ffi.load()) ffi->dispatch(data, len);
}

// Runs on the library's threads: decode, hand over without waiting, return.
void Ffi::dispatch(const std::uint8_t* data, std::size_t len) {
  auto ev = std::make_shared<pb::FfiEvent>();
  if (!ev->ParseFromArray(data, static_cast<int>(len))) return;

  switch (ev->message_case()) {
    case pb::FfiEvent::kLogs:
      handle_logs(ev->logs());
      return;
    case pb::FfiEvent::kPanic:
      // A task inside the library died; which request it served is not said. Fail every
      // wait rather than let one hang; the library itself goes on serving new requests.
      if (show_logs_) std::cerr << "room: library panic: " << redact_log_text(ev->panic().message()) << '\n';
      fail_pending();
      return;
    case pb::FfiEvent::kRoomEvent:
      route_room_event(ev->room_event());
      return;
    default:
      break;
  }

  const auto* payload = oneof_payload(*ev);
  if (!payload) return;
  const auto id = async_id_of(*payload);
  Pending pending;
  if (id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it != pending_.end()) {
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (pending.slot) {
    // Answered: the library reads nothing more of what the request handed it, so that memory
    // is free before the waiter runs on (and may reuse it).
    pending.keep.reset();
    std::unique_lock lock(pending.slot->mu);
    if (!pending.slot->abandoned) {
      pending.slot->delivered = ev;
      lock.unlock();
      if (pending.slot->direct)
        pending.slot->answered.notify_one();
      else
        pending.slot->waiter.try_send(ev);
      return;
    }
  }
  give_back(std::move(ev));
}

// An answer that nobody takes: what it hands over goes back, and a room joined for nobody is
// left at once. Off the library's thread, where a request is always safe to make.
void Ffi::give_back(EventPtr ev) {
  boost::asio::post(rt::workers(), [this, ev = std::move(ev)] {
    const auto* payload = oneof_payload(*ev);
    if (!payload) return;
    if (ev->has_connect() && ev->connect().has_result()) {
      // The library insists on hearing that a joined room's events may flow, even for a
      // room we only mean to leave.
      pb::FfiRequest ready;
      ready.mutable_ready_for_room_event()->set_room_handle(ev->connect().result().room().handle().id());
      (void)request(ready);
      const auto room = ev->connect().result().room().handle().id();
      send_unawaited([room](pb::FfiRequest& req, std::uint64_t id) {
        auto* d = req.mutable_disconnect();
        d->set_room_handle(room);
        d->set_request_async_id(id);
        d->set_reason(pb::CLIENT_INITIATED);
      });
    }
    std::vector<std::uint64_t> handles;
    collect_owned_handles(*payload, handles);
    for (auto h : handles) drop_(h);
  });
}

void Ffi::route_room_event(const pb::RoomEvent& ev) {
  // We keep nothing that room events hand over (participants, remote publications).
  std::vector<std::uint64_t> handles;
  collect_owned_handles(ev, handles);
  for (auto h : handles) drop_(h);

  RoomEvents events;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(ev.room_handle());
    if (it == rooms_.end()) return;
    events = it->second;
  }
  RoomEvent out;
  bool ends = false;
  switch (ev.message_case()) {
    case pb::RoomEvent::kDisconnected:
      out.kind = RoomEvent::Kind::disconnected;
      out.detail = pb::DisconnectReason_Name(ev.disconnected().reason());
      ends = true;
      break;
    case pb::RoomEvent::kEos:
      ends = true;
      break;
    case pb::RoomEvent::kReconnecting:
      out.kind = RoomEvent::Kind::reconnecting;
      break;
    case pb::RoomEvent::kReconnected:
      out.kind = RoomEvent::Kind::reconnected;
      break;
    case pb::RoomEvent::kLocalTrackUnpublished:
      out.kind = RoomEvent::Kind::local_track_unpublished;
      out.detail = ev.local_track_unpublished().publication_sid();
      break;
    default:
      break;
  }
  if (ev.message_case() != pb::RoomEvent::kEos) events->push(std::move(out));
  if (ends) detach_room(ev.room_handle());
}

void Ffi::handle_logs(const pb::LogBatch& logs) {
  if (!show_logs_) return;
  std::string text;
  for (const auto& r : logs.records()) {
    text += "room: ";
    text += level_name(r.level());
    text += ' ';
    text += r.target();
    text += ": ";
    text += redact_log_text(r.message());
    text += '\n';
  }
  std::cerr << text << std::flush;
}

void Ffi::fail_pending() {
  std::vector<std::shared_ptr<Slot>> waiting;
  std::unordered_map<std::uint64_t, RoomEvents> rooms;
  {
    std::lock_guard lock(mu_);
    // Which request the panic ended is not said: memory a request hands the library (pushed
    // samples) may still be read, so it stays registered and goes when an answer comes for
    // it; one that never comes keeps it for as long as the library lives.
    for (auto it = pending_.begin(); it != pending_.end();) {
      waiting.push_back(it->second.slot);
      if (it->second.keep) {
        ++it;
      } else {
        it = pending_.erase(it);
      }
    }
    rooms.swap(rooms_);
  }
  for (auto& slot : waiting) {
    {
      std::lock_guard lock(slot->mu);
      slot->failed = true;
    }
    slot->answered.notify_all();
    slot->waiter.close();
  }
  // A room whose events may have stopped for good must not look alive to its owner.
  for (auto& [handle, events] : rooms) events->end();
}

}  // namespace palvorn::room::detail
