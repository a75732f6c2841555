/*
 * Captures the sound of chosen programs by making an unconnected PipeWire input stream and linking
 * their output ports to it. Registry events fill maps of clients, playback nodes and ports; they
 * can arrive in an order that leaves gaps, so handlers record what they learn and call reconcile,
 * which makes the links that have become possible. Events are handled while start or read_to
 * iterates the loop, so the shared state has no locks. Sound goes from the stream's buffer to the
 * reader's sink, or into a holding buffer outside a read. A failure is remembered and returned by
 * the next check.
 */
#include "platform/pipewire/pipewire_loopback.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorn::pipewire {
namespace {

using namespace std::chrono_literals;

// How long the stream may take to be set up by the daemon and the session manager. Below the
// share's own 5 s report deadline, so a server without a session manager answers with our text.
constexpr auto kSetupDeadline = 4s;

// Accepts a value only if the whole text is a decimal number that fits: "42" gives 42, while
// "42x", an empty text or a missing key gives nothing.
std::optional<std::uint32_t> dict_u32(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  if (!v) return std::nullopt;
  std::uint32_t out = 0;
  std::string_view s(v);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// A missing key and an empty value look the same to the caller.
std::string dict_str(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  return v ? v : "";
}

// The sound server's bridge for PulseAudio programs connects on their behalf, so its socket
// credentials are its own; it records the program's pid from the program's socket itself.
bool is_server_bridge(const std::string& client_api, std::optional<std::uint32_t> sec_pid) {
  // The api name is not enough by itself: the process behind the socket credentials must also be
  // one of the server's own programs. Without that pid the answer is no.
  if (client_api != "pipewire-pulse" || !sec_pid) return false;
  auto exe = proc_exe_name(*sec_pid);
  return exe && (*exe == "pipewire" || *exe == "pipewire-pulse");
}

class PwCapture;

// The library keeps pointers to this entry and to its hook, so it must stay at one address; the
// map therefore holds it through a unique_ptr. process has a meaning only once known is true.
struct ClientEntry {
  PwCapture* owner = nullptr;
  std::uint32_t id = 0;
  pw_client* proxy = nullptr;
  spa_hook listener{};
  bool known = false;  // full properties received
  std::uint32_t process = 0;
};

struct PortEntry {
  std::uint32_t node = 0;
  bool input = false;
  std::string channel;
};

// One link made by this capture. Like ClientEntry it is registered with the library by address and
// must not move while its listener is attached.
struct LinkEntry {
  PwCapture* owner = nullptr;
  std::pair<std::uint32_t, std::uint32_t> key;  // output port, input port
  std::uint32_t out_node = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// One capture with its own loop and connection. The thread that calls start enters the loop, so
// the same thread has to read from the object and destroy it.
class PwCapture final : public share::LoopbackStream {
 public:
  explicit PwCapture(share::LoopbackTarget target) : target_(target) {}
  ~PwCapture() override;

  Result<void> start(const std::atomic<bool>& stop);
  Result<void> read(share::ByteQueue& out, std::chrono::milliseconds timeout) override {
    return read_to(out, timeout);
  }
  Result<void> read_to(share::SoundSink& sink, std::chrono::milliseconds timeout) override;

  // Callbacks (all on this thread, inside pw_loop_iterate).
  void on_global(std::uint32_t id, const char* type, const spa_dict* props);
  void on_global_remove(std::uint32_t id);
  void on_client_info(ClientEntry& c, const pw_client_info* info);
  void on_process();
  void on_state(pw_stream_state state, const char* error);
  void on_core_error(std::uint32_t id, int res, const char* message);
  void on_core_done(std::uint32_t id, int seq);
  void on_link_removed(LinkEntry& l);

 private:
  // Keeps the first error, which is usually the cause of later ones. The failed state is never
  // cleared: start and read_to return the error, and reconcile makes no more links.
  void fail(std::string text) {
    if (!failed_) error_ = std::move(text);
    failed_ = true;
  }
  std::optional<bool> selected(std::uint32_t node);
  void reconcile();
  void drop_links_if(const std::function<bool(const LinkEntry&)>& pred);
  bool own_ports_ready() const;

  share::LoopbackTarget target_;
  pw_loop* loop_ = nullptr;
  bool entered_ = false;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{}, registry_listener_{}, stream_listener_{};

  std::vector<std::uint8_t> captured_;  // what arrives outside a read
  share::SoundSink* sink_ = nullptr;    // the reader's during a read
  bool failed_ = false;
  std::string error_;
  // The number of the sync request sent by start; on_core_done compares it so that another answer
  // does not count.
  int sync_seq_ = -1;
  bool synced_ = false;
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  // Stays invalid until the stream has been set up; reconcile does nothing before that.
  std::uint32_t own_node_ = SPA_ID_INVALID;

  std::map<std::uint32_t, std::unique_ptr<ClientEntry>> clients_;
  std::map<std::uint32_t, std::uint32_t> output_nodes_;  // output stream node -> client id
  // Remembers each choice, so a stream is not judged again on every event. An entry must go when
  // its node does, because the server can give the id to another object.
  std::map<std::uint32_t, bool> decisions_;              // output stream node -> captured
  // Holds the ports of all nodes, this stream's own two inputs included; they are told apart by
  // node and direction.
  std::map<std::uint32_t, PortEntry> ports_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<LinkEntry>> links_;
};

// The library keeps a pointer to an event table for as long as the listener is attached, so these
// tables are constants that outlive the captures. Events left null are ignored.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = [](void* d, std::uint32_t id, int seq) { static_cast<PwCapture*>(d)->on_core_done(id, seq); };
  e.error = [](void* d, std::uint32_t id, int, int res, const char* msg) {
    static_cast<PwCapture*>(d)->on_core_error(id, res, msg);
  };
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = [](void* d, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                const spa_dict* props) { static_cast<PwCapture*>(d)->on_global(id, type, props); };
  e.global_remove = [](void* d, std::uint32_t id) { static_cast<PwCapture*>(d)->on_global_remove(id); };
  return e;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* d, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<PwCapture*>(d)->on_state(state, error);
  };
  e.process = [](void* d) { static_cast<PwCapture*>(d)->on_process(); };
  return e;
}();

const pw_client_events kClientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = [](void* d, const pw_client_info* info) {
    auto* c = static_cast<ClientEntry*>(d);
    c->owner->on_client_info(*c, info);
  };
  return e;
}();

const pw_proxy_events kLinkEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = [](void* d) {
    auto* l = static_cast<LinkEntry*>(d);
    l->owner->on_link_removed(*l);
  };
  return e;
}();

// Releases things in the reverse order of their making: proxies and the stream need the
// connection, which needs the context, which needs the loop. Each handle is checked because start
// may have failed halfway. Hooks are removed before their proxies are destroyed, so no callback
// reaches on_link_removed and changes links_ during the walk.
PwCapture::~PwCapture() {
  for (auto& [key, l] : links_) {
    spa_hook_remove(&l->listener);
    pw_proxy_destroy(l->proxy);
  }
  links_.clear();
  for (auto& [id, c] : clients_) {
    spa_hook_remove(&c->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->proxy));
  }
  clients_.clear();
  if (stream_) {
    spa_hook_remove(&stream_listener_);
    pw_stream_destroy(stream_);
  }
  if (registry_) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) {
    if (entered_) pw_loop_leave(loop_);
    pw_loop_destroy(loop_);
  }
}

// Sets up the connection and the stream, then runs the loop until the capture can be linked. On an
// error it returns at once and leaves the cleanup to the destructor.
Result<void> PwCapture::start(const std::atomic<bool>& stop) {
  loop_ = pw_loop_new(nullptr);
  if (!loop_) return Error{std::string("couldn't make a sound server loop: ") + std::strerror(errno)};
  pw_loop_enter(loop_);
  entered_ = true;
  context_ = pw_context_new(loop_, nullptr, 0);
  if (!context_) return Error{std::string("couldn't make a sound server context: ") + std::strerror(errno)};
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) return Error{std::string("couldn't connect to the sound server: ") + std::strerror(errno)};
  pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (!registry_)
    return Error{std::string("couldn't read the sound server's objects: ") + std::strerror(errno)};
  pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);

  // No automatic connection: the session manager would link a capture stream to the default
  // input (a microphone). This stream is linked only to the chosen programs, by us.
  auto* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
                        "palvorn-share-audio", PW_KEY_NODE_DESCRIPTION, "Palvorn shared sound",
                        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  // The stream takes ownership of props, so they are not freed here.
  stream_ = pw_stream_new(core_, "palvorn-share-audio", props);
  if (!stream_) return Error{std::string("couldn't make a capture stream: ") + std::strerror(errno)};
  pw_stream_add_listener(stream_, &stream_listener_, &kStreamEvents, this);

  std::uint8_t pod_buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buf, sizeof pod_buf);
  spa_audio_info_raw info{};
  // Offering a single format means that on_process receives interleaved 32-bit floats at the
  // share's rate and can pass the bytes on without converting them.
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.rate = share::kAudioSampleRate;
  info.channels = share::kAudioChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // Mapped buffers give on_process a readable data pointer. The real-time processing flag is left
  // out, so that callback runs in this loop instead of a separate data thread and may use sink_
  // and captured_ without a lock.
  int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (res < 0) return Error{std::string("couldn't connect the capture stream: ") + spa_strerror(res)};
  // Sent after the registry was requested. The server answers in order, so the matching reply
  // shows that the existing objects have been announced.
  sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);

  // Ready when the daemon has sent every existing object, the stream is set up and the session
  // manager has given it its two input ports (without one, the ports never come).
  auto deadline = std::chrono::steady_clock::now() + kSetupDeadline;
  while (true) {
    if (failed_) return Error{error_};
    if (synced_ && own_node_ != SPA_ID_INVALID && own_ports_ready()) break;
    if (stop.load()) return Error{"stopped"};
    if (std::chrono::steady_clock::now() >= deadline)
      return Error{"the sound server did not set up the capture stream"};
    // The short wait lets the loop notice a stop request or the deadline within about 50 ms even
    // when no events come. An interrupted wait is simply repeated.
    int r = pw_loop_iterate(loop_, 50);
    if (r < 0 && r != -EINTR) return Error{std::string("sound server loop failed: ") + spa_strerror(r)};
  }
  reconcile();
  return {};
}

Result<void> PwCapture::read_to(share::SoundSink& sink, std::chrono::milliseconds timeout) {
  if (failed_) return Error{error_};
  // Sound that came while starting first; what arrives now goes to `sink` straight from the
  // stream's buffer. One wait per read: whatever comes in the meantime is ready for the next
  // one, which the sound thread makes as soon as it has pushed what this one brought.
  if (!captured_.empty()) {
    sink.take(captured_.data(), captured_.size());
    captured_.clear();
  }
  // Valid only during the iteration below and cleared before any return, since the caller's sink
  // need not outlive this call.
  sink_ = &sink;
  int r = pw_loop_iterate(loop_, static_cast<int>(timeout.count()));
  sink_ = nullptr;
  if (r < 0 && r != -EINTR) return Error{std::string("sound server loop failed: ") + spa_strerror(r)};
  // A failure may have been recorded by a callback during the iteration, after the check at the
  // top. A timeout without sound is a success that delivers nothing.
  if (failed_) return Error{error_};
  return {};
}

void PwCapture::on_process() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    // Offset and size are limited to the mapped area: with maxsize 4096, offset 1024 and size
    // 4000, n becomes 3072.
    std::uint32_t off = std::min(d.chunk->offset, d.maxsize);
    std::uint32_t n = std::min(d.chunk->size, d.maxsize - off);
    // Cuts an incomplete frame at the end so the channels cannot shift. With two channels a frame
    // is 8 bytes, and 1030 bytes become 1024.
    n -= n % (share::kAudioChannels * sizeof(float));
    const auto* p = static_cast<const std::uint8_t*>(d.data) + off;
    if (sink_)
      sink_->take(p, n);
    else
      captured_.insert(captured_.end(), p, p + n);
  }
  // The buffer goes back even when it held nothing usable; otherwise the stream would run out of
  // buffers.
  pw_stream_queue_buffer(stream_, b);
}

void PwCapture::on_state(pw_stream_state state, const char* error) {
  state_ = state;
  if (state == PW_STREAM_STATE_ERROR)
    fail(std::string("capture stream failed: ") + (error ? error : "unknown"));
  // The node id can be read once the stream is paused or streaming. Ports may have been announced
  // before that, unrecognised as ours, hence the reconcile. Later changes between the two states
  // skip this block.
  if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) &&
      own_node_ == SPA_ID_INVALID) {
    own_node_ = pw_stream_get_node_id(stream_);
    reconcile();
  }
}

void PwCapture::on_core_error(std::uint32_t id, int res, const char* message) {
  // Only the connection itself failing ends the capture; a refused link is not fatal.
  if (id == PW_ID_CORE && res == -EPIPE)
    fail(std::string("lost the sound server: ") + (message ? message : spa_strerror(res)));
}

void PwCapture::on_core_done(std::uint32_t id, int seq) {
  if (id == PW_ID_CORE && seq == sync_seq_) synced_ = true;
}

// Records clients, playback streams and ports, and ignores other kinds of object. A client leads
// to no reconcile here because its process is unknown until on_client_info has run.
void PwCapture::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    // The registry shows only some of a client's properties; bind it for the rest.
    auto c = std::make_unique<ClientEntry>();
    c->owner = this;
    c->id = id;
    c->proxy = static_cast<pw_client*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    // The client is left out of the map, so its streams stay undecided and are not captured.
    if (!c->proxy) return;
    pw_client_add_listener(c->proxy, &c->listener, &kClientEvents, c.get());
    clients_[id] = std::move(c);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    // Only programs' playback streams are candidates; devices and recording streams stop here.
    if (dict_str(props, PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
    auto client = dict_u32(props, PW_KEY_CLIENT_ID);
    // A stream that names no client gets an id that matches none, so it is never selected.
    output_nodes_[id] = client.value_or(SPA_ID_INVALID);
    reconcile();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    auto node = dict_u32(props, PW_KEY_NODE_ID);
    if (!node) return;
    ports_[id] = PortEntry{*node, dict_str(props, PW_KEY_PORT_DIRECTION) == "in",
                           dict_str(props, PW_KEY_AUDIO_CHANNEL)};
    reconcile();
  }
}

void PwCapture::on_client_info(ClientEntry& c, const pw_client_info* info) {
  // Only the first event that carries properties counts. The process is settled then, and
  // decisions may already rest on it.
  if (!info || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) || c.known) return;
  auto sec = dict_u32(info->props, PW_KEY_SEC_PID);
  auto app = dict_u32(info->props, PW_KEY_APP_PROCESS_ID);
  c.process = share::stream_process_id(sec, app, is_server_bridge(dict_str(info->props, "client.api"), sec));
  c.known = true;
  reconcile();
}

// The event gives an id but no type, so the id is looked for in every map; erasing an absent one
// does nothing. Links are dropped when either port or the playing node is gone.
void PwCapture::on_global_remove(std::uint32_t id) {
  if (id == own_node_) fail("the capture stream was removed");
  if (auto it = clients_.find(id); it != clients_.end()) {
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(it->second->proxy));
    clients_.erase(it);
  }
  output_nodes_.erase(id);
  decisions_.erase(id);
  ports_.erase(id);
  drop_links_if(
      [id](const LinkEntry& l) { return l.key.first == id || l.key.second == id || l.out_node == id; });
}

void PwCapture::on_link_removed(LinkEntry& l) {
  // Copied because drop_links_if destroys the entry that l refers to.
  auto key = l.key;
  drop_links_if([key](const LinkEntry& e) { return e.key == key; });
}

// The hook goes before the proxy, so destroying the proxy does not call back into on_link_removed
// while this loop holds an iterator.
void PwCapture::drop_links_if(const std::function<bool(const LinkEntry&)>& pred) {
  for (auto it = links_.begin(); it != links_.end();) {
    if (pred(*it->second)) {
      spa_hook_remove(&it->second->listener);
      pw_proxy_destroy(it->second->proxy);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PwCapture::own_ports_ready() const {
  bool fl = false, fr = false;
  for (const auto& [id, p] : ports_) {
    if (p.node != own_node_ || !p.input) continue;
    fl = fl || p.channel == "FL";
    fr = fr || p.channel == "FR";
  }
  return fl && fr;
}

// Tells whether a playback node belongs to the chosen programs. Nothing means not yet known: the
// result is not stored, and the reconcile that follows the client's properties asks again. The
// node must already be in output_nodes_, as the lookup by index would otherwise add it; reconcile
// checks that first.
std::optional<bool> PwCapture::selected(std::uint32_t node) {
  if (auto it = decisions_.find(node); it != decisions_.end()) return it->second;
  auto client = clients_.find(output_nodes_[node]);
  if (client == clients_.end() || !client->second->known) return std::nullopt;  // decided once it is known
  bool sel = share::stream_selected(target_.exclude_tree, target_.process_id, client->second->process,
                                    proc_parent_of);
  decisions_[node] = sel;
  return sel;
}

// Adds the links that are wanted and still missing, judging from the maps alone. It can be called
// after any event and as often as needed: it returns early until this stream's node and both
// inputs are known, and skips pairs already linked. It never removes a link.
void PwCapture::reconcile() {
  if (own_node_ == SPA_ID_INVALID || failed_) return;
  std::uint32_t in_fl = SPA_ID_INVALID, in_fr = SPA_ID_INVALID;
  for (const auto& [id, p] : ports_) {
    if (p.node != own_node_ || !p.input) continue;
    if (p.channel == "FL") in_fl = id;
    if (p.channel == "FR") in_fr = id;
  }
  if (in_fl == SPA_ID_INVALID || in_fr == SPA_ID_INVALID) return;

  for (const auto& [out_id, p] : ports_) {
    if (p.input || !output_nodes_.count(p.node)) continue;
    auto sel = selected(p.node);
    if (!sel || !*sel) continue;
    // Stereo maps straight across; a mono or centre channel goes to both sides.
    std::vector<std::uint32_t> to;
    // An FL and FR pair makes two links, and a single MONO port also makes two. A port with
    // another channel name, such as a rear one, leaves the list empty and is not captured.
    if (p.channel == "FL")
      to = {in_fl};
    else if (p.channel == "FR")
      to = {in_fr};
    else if (p.channel == "MONO" || p.channel == "FC")
      to = {in_fl, in_fr};
    for (std::uint32_t in_id : to) {
      auto key = std::make_pair(out_id, in_id);
      if (links_.count(key)) continue;
      auto* lp = pw_properties_new(nullptr, nullptr);
      pw_properties_setf(lp, PW_KEY_LINK_OUTPUT_NODE, "%u", p.node);
      pw_properties_setf(lp, PW_KEY_LINK_OUTPUT_PORT, "%u", out_id);
      pw_properties_setf(lp, PW_KEY_LINK_INPUT_NODE, "%u", own_node_);
      pw_properties_setf(lp, PW_KEY_LINK_INPUT_PORT, "%u", in_id);
      // The links go with this stream: nothing is left behind when the capture ends.
      pw_properties_set(lp, PW_KEY_OBJECT_LINGER, "false");
      auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
          core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &lp->dict, 0));
      pw_properties_free(lp);
      // Nothing is recorded for this pair, so a later pass tries it again.
      if (!proxy) continue;
      auto l = std::make_unique<LinkEntry>();
      l->owner = this;
      l->key = key;
      l->out_node = p.node;
      l->proxy = proxy;
      // The listener receives the entry's address, which stays the same when the unique_ptr moves
      // into the map.
      pw_proxy_add_listener(proxy, &l->listener, &kLinkEvents, l.get());
      links_[key] = std::move(l);
    }
  }
}

// The library is initialised in the constructor because that has to come before other PipeWire
// calls. Each open makes a separate capture and returns it only after start has succeeded; if
// start fails, the destructor releases whatever had been set up.
class PipeWireLoopbackPort final : public share::LoopbackPort {
 public:
  PipeWireLoopbackPort() { pw_init(nullptr, nullptr); }

  Result<std::unique_ptr<share::LoopbackStream>> open(const share::LoopbackTarget& target,
                                                      const std::atomic<bool>& stop) override {
    auto capture = std::make_unique<PwCapture>(target);
    auto r = capture->start(stop);
    if (!r) return Error{r.error()};
    return std::unique_ptr<share::LoopbackStream>(std::move(capture));
  }
};

}  // namespace

std::shared_ptr<share::LoopbackPort> make_pipewire_loopback_port() {
  return std::make_shared<PipeWireLoopbackPort>();
}

}  // namespace palvorn::pipewire
