/*
 * Implements the room interfaces on the LiveKit library, turning each operation into a protobuf
 * request and wrapping the handles in the answers in objects that drop them on destruction. The
 * client joins rooms, makes sources and makes tracks on those sources; a room publishes the tracks
 * and returns the id that unpublishing takes. Creating objects and pushing pictures use the
 * immediate answer, while joining, publishing, unpublishing and closing suspend a task until the
 * matching callback event arrives. Sound pushes wait for such an event too, but block the calling
 * thread. Tracks and sources passed back in must be of the classes defined here, since a downcast
 * recovers their library handles.
 */
#include "room/livekit.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "room/ffi.hpp"

namespace palvorn::room {

namespace {

using detail::EventPtr;
using detail::Ffi;
using detail::Handle;
namespace pb = detail::pb;

// There is no default case, so a compiler can warn when a new enumerator is left unmapped; a value
// outside the enum falls through to SOURCE_UNKNOWN.
pb::TrackSource to_pb(TrackSource s) {
  switch (s) {
    case TrackSource::screen_share:
      return pb::SOURCE_SCREENSHARE;
    case TrackSource::screen_share_audio:
      return pb::SOURCE_SCREENSHARE_AUDIO;
  }
  return pb::SOURCE_UNKNOWN;
}

// Everything other than maintain_framerate becomes maintain-resolution, so a third preference
// would need its own branch here.
pb::DegradationPreference to_pb(DegradationPreference d) {
  return d == DegradationPreference::maintain_framerate ? pb::DEGRADATION_PREFERENCE_MAINTAIN_FRAMERATE
                                                        : pb::DEGRADATION_PREFERENCE_MAINTAIN_RESOLUTION;
}

// Feeds pictures to one library video source. The width and height are those the source was
// created with; a pushed frame states its own size in its request.
class LkVideoSource final : public VideoSource {
 public:
  LkVideoSource(Ffi* ffi, Handle h, std::uint32_t w, std::uint32_t hgt)
      : ffi_(ffi), handle_(std::move(h)), width_(w), height_(hgt) {}
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint64_t handle() const { return handle_.id(); }

  void push_i420(const I420Frame& f) override {
    // Below the floor the library would end the process; such a picture is just lost.
    if (!f.y || !f.u || !f.v || !video_size_accepted(f.width, f.height)) return;
    // Chroma planes have half the rows, rounded up so that an odd last row keeps its colour: a
    // height of 361 gives 181 rows, 360 gives 180.
    const std::uint32_t ch = (f.height + 1) / 2;
    pb::FfiRequest req;
    auto* cap = req.mutable_capture_video_frame();
    cap->set_source_handle(handle_.id());
    cap->set_timestamp_us(f.timestamp_us);
    cap->set_rotation(pb::VIDEO_ROTATION_0);
    auto* buf = cap->mutable_buffer();
    buf->set_type(pb::I420);
    buf->set_width(f.width);
    buf->set_height(f.height);
    // The request carries raw addresses instead of pixels, so the caller's planes must stay valid
    // until request() returns.
    buf->set_data_ptr(reinterpret_cast<std::uintptr_t>(f.y));
    buf->set_stride(f.stride_y);
    // Describes one plane by address, stride and byte size. The size counts whole strides, padding
    // included: a 640x360 picture with strides 640 and 320 gives 230400 bytes for Y and 57600 for
    // each chroma plane.
    auto add = [&](const std::uint8_t* p, std::uint32_t stride, std::uint32_t rows) {
      auto* c = buf->add_components();
      c->set_data_ptr(reinterpret_cast<std::uintptr_t>(p));
      c->set_stride(stride);
      c->set_size(stride * rows);
    };
    // The order Y, U, V matters, because the components carry no label of their own.
    add(f.y, f.stride_y, f.height);
    add(f.u, f.stride_u, ch);
    add(f.v, f.stride_v, ch);
    // The library copies the planes before it answers; a refused frame is just lost.
    (void)ffi_->request(req);
  }

 private:
  Ffi* ffi_;
  Handle handle_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Pushes sound to one library audio source, using a buffer that is shared with the pending request
// so that it can outlive a wait that was given up.
class LkAudioSource final : public AudioSource {
 public:
  LkAudioSource(Ffi* ffi, Handle h, AudioSourceOptions o) : ffi_(ffi), handle_(std::move(h)), options_(o) {}
  std::uint64_t handle() const { return handle_.id(); }

  std::optional<Result<void>> push(const std::int16_t* samples, std::size_t samples_per_channel,
                                   const std::atomic<bool>& stop) override {
    // The library reads the samples until it answers, so they go in a buffer of the source's:
    // reused after an answer, and left to the library when a wait is given up.
    if (!buffer_) buffer_ = std::make_shared<std::vector<std::int16_t>>();
    // The count is per channel, so 480 stereo samples copy 960 values. The data pointer is taken
    // only after this line, because assign may move the storage.
    buffer_->assign(samples, samples + samples_per_channel * options_.channels);
    const std::uint64_t source = handle_.id();
    const std::int16_t* data = buffer_->data();
    auto ev = ffi_->call_blocking(
        [&](pb::FfiRequest& req, std::uint64_t id) {
          auto* cap = req.mutable_capture_audio_frame();
          cap->set_source_handle(source);
          cap->set_request_async_id(id);
          auto* buf = cap->mutable_buffer();
          buf->set_data_ptr(reinterpret_cast<std::uintptr_t>(data));
          buf->set_num_channels(options_.channels);
          buf->set_sample_rate(options_.sample_rate);
          // This is the per-channel count, not the length of the buffer: 480 for the 960 values of
          // a stereo frame.
          buf->set_samples_per_channel(static_cast<std::uint32_t>(samples_per_channel));
        },
        buffer_, stop, kPushStopSlice);
    // Stopped before the answer came: the pending request still holds the old buffer. Letting go
    // of it here makes the next push allocate a new one instead of overwriting samples the library
    // may be reading.
    if (!ev) {
      buffer_.reset();
      return std::nullopt;
    }
    // The error may mean the library stopped after taking the request, when it could still be
    // reading, so the buffer is not reused here either.
    if (!*ev) {
      buffer_.reset();
      return Result<void>{Error{ev->error()}};
    }
    const auto& cb = ev->value()->capture_audio_frame();
    // An error inside the callback is still an answer: the library has finished with the samples,
    // and buffer_ is kept for the next push.
    if (cb.has_error()) return Result<void>{Error{cb.error()}};
    return Result<void>{};
  }

  // Uses only the handle and the library pointer, never buffer_, so it does not disturb the
  // samples of a push that is waiting on another thread.
  void clear() override {
    pb::FfiRequest req;
    req.mutable_clear_audio_buffer()->set_source_handle(handle_.id());
    (void)ffi_->request(req);
  }

 private:
  Ffi* ffi_;
  Handle handle_;
  AudioSourceOptions options_;
  std::shared_ptr<std::vector<std::int16_t>> buffer_;
};

// Owns the library's track handle and holds a reference to the source, so the source's handle is
// not dropped while the track exists.
class LkTrack final : public LocalTrack {
 public:
  LkTrack(Handle h, std::string name, std::shared_ptr<void> source)
      : handle_(std::move(h)), name_(std::move(name)), source_(std::move(source)) {}
  const std::string& name() const override { return name_; }
  std::uint64_t handle() const { return handle_.id(); }

 private:
  Handle handle_;
  std::string name_;
  // Held as void because video and audio sources share no base class here; the shared pointer
  // still runs the right destructor.
  std::shared_ptr<void> source_;
};

// One joined room. It owns the room and local participant handles, and closed_ makes sure that
// only one disconnect request goes out, whether from close() or from the destructor.
class LkRoom final : public Room {
 public:
  LkRoom(Ffi* ffi, Handle room, Handle participant)
      : ffi_(ffi), room_(std::move(room)), participant_(std::move(participant)) {}

  ~LkRoom() override {
    // Released without a close (a session dropped in place): leave anyway, without waiting,
    // so the server does not keep a ghost participant publishing nothing.
    if (!closed_.exchange(true)) {
      // The request goes out while room_ is still owned; members are destroyed, and their handles
      // dropped, only after the destructor's body has run.
      const auto room = room_.id();
      ffi_->send_unawaited([room](pb::FfiRequest& req, std::uint64_t id) {
        auto* d = req.mutable_disconnect();
        d->set_room_handle(room);
        d->set_request_async_id(id);
        d->set_reason(pb::CLIENT_INITIATED);
      });
    }
    ffi_->detach_room(room_.id());
  }

  rt::Task<Result<std::string>> publish_video(std::shared_ptr<LocalTrack> track,
                                              VideoPublishOptions o) override {
    pb::TrackPublishOptions opts;
    // VideoCodec has a single value, so o.codec is not read; another codec would need a mapping
    // here.
    opts.set_video_codec(pb::VP8);
    opts.set_source(to_pb(o.source));
    opts.set_simulcast(o.simulcast);
    // Passed on unchanged. Options built by video_publish_options are already held between 300000
    // and 12000000, so a requested 20000000 arrives here as 12000000.
    opts.mutable_video_encoding()->set_max_bitrate(o.max_bitrate);
    opts.mutable_video_encoding()->set_max_framerate(o.max_framerate);
    opts.set_degradation_preference(to_pb(o.degradation));
    // o.simulcast_layers has no counterpart in this library's publish options: it derives
    // the screen-share layers from the source size itself.
    // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
    // co_await expression twice.
    auto publishing = publish(std::move(track), std::move(opts));
    co_return co_await std::move(publishing);
  }

  rt::Task<Result<std::string>> publish_audio(std::shared_ptr<LocalTrack> track,
                                              AudioPublishOptions o) override {
    pb::TrackPublishOptions opts;
    opts.set_source(to_pb(o.source));
    opts.mutable_audio_encoding()->set_max_bitrate(o.max_bitrate);
    opts.set_dtx(o.dtx);
    opts.set_red(o.red);
    // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
    // co_await expression twice.
    auto publishing = publish(std::move(track), std::move(opts));
    co_return co_await std::move(publishing);
  }

  rt::Task<Result<void>> unpublish(std::string track_sid) override {
    // Locals and parameters live in this coroutine's frame, which stays in place while the call is
    // awaited, so the lambda may capture them by reference.
    const auto participant = participant_.id();
    auto ev = co_await ffi_->call([&](pb::FfiRequest& req, std::uint64_t id) {
      auto* u = req.mutable_unpublish_track();
      u->set_local_participant_handle(participant);
      u->set_track_sid(track_sid);
      // The caller lets go of the source itself; stopping the track here waits in the library
      // on the source's play-out and was seen never to answer on a busy machine.
      u->set_stop_on_unpublish(false);
      u->set_request_async_id(id);
    });
    // Two failures are told apart: here no answer arrived at all, while cb.has_error() below means
    // that the library answered and refused.
    if (!ev) co_return Error{ev.error()};
    const auto& cb = ev.value()->unpublish_track();
    if (cb.has_error()) co_return Error{cb.error()};
    co_return Result<void>{};
  }

  rt::Task<void> close() override {
    // The flag is set before the wait, so a second close returns at once even if the first is
    // still waiting, and the destructor then sends no disconnect of its own.
    if (closed_.exchange(true)) co_return;
    const auto room = room_.id();
    // The event stream ends however this wait ends: answered, failed, or cut short by a
    // caller's deadline (the share's stop bounds the leave), so the room's watch never hangs.
    struct Detach {
      // Holds copies of the pointer and the id, so its destructor does not read the room object
      // when the coroutine is torn down.
      Ffi* ffi;
      std::uint64_t room;
      ~Detach() { ffi->detach_room(room); }
    } detach{ffi_, room};
    (void)co_await ffi_->call([&](pb::FfiRequest& req, std::uint64_t id) {
      auto* d = req.mutable_disconnect();
      d->set_room_handle(room);
      d->set_request_async_id(id);
      d->set_reason(pb::CLIENT_INITIATED);
    });
  }

 private:
  // Shared by both publish calls. It takes the track by value so that the track, and through it
  // the source, stays alive until the library has answered.
  rt::Task<Result<std::string>> publish(std::shared_ptr<LocalTrack> track, pb::TrackPublishOptions opts) {
    // A null track also yields a null pointer here and gets the same error as a track of another
    // implementation.
    auto* lk = dynamic_cast<LkTrack*>(track.get());
    if (!lk) co_return Error{"track does not belong to this room client"};
    const auto participant = participant_.id();
    auto ev = co_await ffi_->call([&](pb::FfiRequest& req, std::uint64_t id) {
      auto* p = req.mutable_publish_track();
      p->set_local_participant_handle(participant);
      p->set_track_handle(lk->handle());
      *p->mutable_options() = opts;
      p->set_request_async_id(id);
    });
    if (!ev) co_return Error{ev.error()};
    const auto& cb = ev.value()->publish_track();
    if (cb.has_error()) co_return Error{cb.error()};
    if (!cb.has_publication()) co_return Error{"room library answered no publication"};
    // Only the id is kept; the publication object goes back at once.
    Handle publication(cb.publication().handle().id());
    // The sid is copied out of the event before the locals, including the event and the
    // publication handle, are destroyed.
    co_return cb.publication().info().sid();
  }

  Ffi* ffi_;
  Handle room_;
  Handle participant_;
  std::atomic<bool> closed_{false};
};

// Makes every other object here. It holds only the library pointer, which it passes on to the
// rooms and sources.
class LkClient final : public RoomClient {
 public:
  explicit LkClient(Ffi* ffi) : ffi_(ffi) {}

  rt::Task<Result<Connection>> connect(std::string url, std::string token, RoomOptions options) override {
    auto ev = co_await ffi_->call([&](pb::FfiRequest& req, std::uint64_t id) {
      auto* c = req.mutable_connect();
      c->set_url(url);
      c->set_token(token);
      c->set_request_async_id(id);
      auto* o = c->mutable_options();
      o->set_auto_subscribe(options.auto_subscribe);
      o->set_dynacast(options.dynacast);
    });
    if (!ev) co_return Error{ev.error()};
    const auto& cb = ev.value()->connect();
    // Handles of participants already in the room are not kept; the share never looks at them.
    std::vector<std::uint64_t> others;
    // This runs before the error checks because an unset result reads as an empty message: after a
    // failed join the loop simply finds no participants.
    for (const auto& p : cb.result().participants()) detail::collect_owned_handles(p, others);
    for (auto h : others) ffi_->drop_handle(h);
    if (cb.has_error()) co_return Error{cb.error()};
    if (!cb.has_result()) co_return Error{"room library answered no room"};

    // From here on both handles have owners, so any way out of the coroutine drops them.
    Handle room(cb.result().room().handle().id());
    Handle participant(cb.result().local_participant().handle().id());
    // Read before the move below, since a moved-from Handle has id 0.
    const auto room_id = room.id();
    auto events = std::make_shared<RoomEventStream>();
    // The stream is attached before the ready request is sent. The library holds events back until
    // then, so the first ones already have somewhere to go.
    ffi_->attach_room(room_id, events);
    auto lk_room = std::make_shared<LkRoom>(ffi_, std::move(room), std::move(participant));
    pb::FfiRequest ready;
    ready.mutable_ready_for_room_event()->set_room_handle(room_id);
    (void)ffi_->request(ready);
    co_return Connection{std::move(lk_room), std::move(events)};
  }

  Result<std::shared_ptr<VideoSource>> create_video_source(std::uint32_t width, std::uint32_t height,
                                                           bool screencast) override {
    pb::FfiRequest req;
    auto* n = req.mutable_new_video_source();
    n->set_type(pb::VIDEO_SOURCE_NATIVE);
    n->mutable_resolution()->set_width(width);
    n->mutable_resolution()->set_height(height);
    n->set_is_screencast(screencast);
    auto res = ffi_->request(req);
    if (!res) return Error{res.error()};
    if (!res.value().has_new_video_source()) return Error{"room library answered no video source"};
    // Taking ownership at once means the handle is dropped again if building the source object
    // throws.
    Handle h(res.value().new_video_source().source().handle().id());
    return std::shared_ptr<VideoSource>(std::make_shared<LkVideoSource>(ffi_, std::move(h), width, height));
  }

  Result<std::shared_ptr<AudioSource>> create_audio_source(AudioSourceOptions o) override {
    pb::FfiRequest req;
    auto* n = req.mutable_new_audio_source();
    n->set_type(pb::AUDIO_SOURCE_NATIVE);
    n->mutable_options()->set_echo_cancellation(o.echo_cancellation);
    n->mutable_options()->set_noise_suppression(o.noise_suppression);
    n->mutable_options()->set_auto_gain_control(o.auto_gain_control);
    n->set_sample_rate(o.sample_rate);
    n->set_num_channels(o.channels);
    n->set_queue_size_ms(o.queue_ms);
    auto res = ffi_->request(req);
    if (!res) return Error{res.error()};
    if (!res.value().has_new_audio_source()) return Error{"room library answered no audio source"};
    Handle h(res.value().new_audio_source().source().handle().id());
    return std::shared_ptr<AudioSource>(std::make_shared<LkAudioSource>(ffi_, std::move(h), o));
  }

  Result<std::shared_ptr<LocalTrack>> create_video_track(std::string name,
                                                         std::shared_ptr<VideoSource> source) override {
    // The library knows a source only by its handle, which the interface does not expose; the cast
    // recovers it and turns away null or foreign sources.
    auto* lk = dynamic_cast<LkVideoSource*>(source.get());
    if (!lk) return Error{"video source does not belong to this room client"};
    pb::FfiRequest req;
    req.mutable_create_video_track()->set_name(name);
    req.mutable_create_video_track()->set_source_handle(lk->handle());
    return make_track(req, std::move(name), std::move(source));
  }

  Result<std::shared_ptr<LocalTrack>> create_audio_track(std::string name,
                                                         std::shared_ptr<AudioSource> source) override {
    auto* lk = dynamic_cast<LkAudioSource*>(source.get());
    if (!lk) return Error{"audio source does not belong to this room client"};
    pb::FfiRequest req;
    req.mutable_create_audio_track()->set_name(name);
    req.mutable_create_audio_track()->set_source_handle(lk->handle());
    return make_track(req, std::move(name), std::move(source));
  }

 private:
  // Sends a prepared track request and wraps the answer. The request already holds its own copy of
  // the name and the source's handle, so name and source can be moved into the new track.
  Result<std::shared_ptr<LocalTrack>> make_track(const pb::FfiRequest& req, std::string name,
                                                 std::shared_ptr<void> source) {
    auto res = ffi_->request(req);
    if (!res) return Error{res.error()};
    const auto& r = res.value();
    // The kind of track is read from the answer, so both creators share this code; an answer of
    // any other kind leaves the pointer null and becomes an error.
    const pb::OwnedTrack* track = r.has_create_video_track()   ? &r.create_video_track().track()
                                  : r.has_create_audio_track() ? &r.create_audio_track().track()
                                                               : nullptr;
    if (!track) return Error{"room library answered no track"};
    return std::shared_ptr<LocalTrack>(
        std::make_shared<LkTrack>(Handle(track->handle().id()), std::move(name), std::move(source)));
  }

  Ffi* ffi_;
};

}  // namespace

Result<std::shared_ptr<RoomClient>> livekit_client() {
  // A function-local static is initialised once, even when several threads call together. Success
  // and failure are both kept: after a failed load later calls return the same error without
  // trying again, and after a success they share one client.
  static const Result<std::shared_ptr<RoomClient>> client = []() -> Result<std::shared_ptr<RoomClient>> {
    auto ffi = Ffi::instance();
    if (!ffi) return Error{ffi.error()};
    return std::shared_ptr<RoomClient>(std::make_shared<LkClient>(ffi.value()));
  }();
  return client;
}

}  // namespace palvorn::room
