// Capture of a monitor rectangle or a window's picture: MIT-SHM grabs when Damage reports a
// change, on a connection of the capture's own so its events reach only this thread. The
// server's pictures leave the mouse pointer out, so it is drawn on (XFixes), and a moved or
// changed pointer counts as a change.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace palvorn::x11 {
namespace {

using Poll = share::FrameSource::Poll;
using Clock = std::chrono::steady_clock;

template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* r) {
  return {r, &std::free};
}

// A shared-memory segment attached to the server, grown as needed.
class ShmBuffer {
 public:
  explicit ShmBuffer(xcb_connection_t* c) : c_(c) {}
  ~ShmBuffer() { release(); }

  bool ensure(std::size_t size) {
    if (size <= size_) return true;
    release();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    auto* err = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal now: it goes away once both sides have detached, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      shmdt(addr);
      return false;
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    seg_ = seg;
    size_ = size;
    return true;
  }

  // Reads a rectangle of a drawable into the segment; false when the server refuses it.
  bool grab(const Connection& conn, xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t w,
            std::uint16_t h) {
    if (!ensure(static_cast<std::size_t>(w) * h * 4)) return false;
    auto r = take(xcb_shm_get_image_reply(
        c_, xcb_shm_get_image(c_, d, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0), nullptr));
    return r && conn.bgrx_depth(r->depth);
  }

  std::uint8_t* data() const { return addr_; }

 private:
  void release() {
    if (!addr_) return;
    xcb_shm_detach(c_, seg_);
    xcb_flush(c_);
    shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
  }
  xcb_connection_t* c_;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
};

bool intersects(const xcb_rectangle_t& a, const share::Rect& r) {
  return a.x < r.right && a.x + a.width > r.left && a.y < r.bottom && a.y + a.height > r.top;
}

class ScreenSource final : public share::FrameSource {
 public:
  ScreenSource(std::unique_ptr<Connection> conn, std::size_t index, share::Rect rect)
      : conn_(std::move(conn)), index_(index), rect_(rect), shm_(conn_->get()) {
    damage_ = xcb_generate_id(conn_->get());
    xcb_damage_create(conn_->get(), damage_, conn_->root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(conn_->get());
  }
  ~ScreenSource() override {
    xcb_damage_destroy(conn_->get(), damage_);
    xcb_flush(conn_->get());
  }

  Result<Poll> poll(share::BgraView& out) override {
    auto* c = conn_->get();
    while (auto* ev = xcb_poll_for_event(c)) {
      auto e = take(ev);
      if ((e->response_type & 0x7F) == conn_->damage_event_base() + XCB_DAMAGE_NOTIFY) {
        auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e.get());
        if (intersects(d->area, rect_)) dirty_ = true;
      }
    }
    if (xcb_connection_has_error(c)) return Error{"the display connection was lost"};
    // Monitors come and go without touching the picture; look again twice a second.
    if (Clock::now() - last_check_ > std::chrono::milliseconds(500)) {
      last_check_ = Clock::now();
      auto monitors = conn_->monitors();
      if (!monitors) return Error{"the display's monitors could not be read"};
      if (index_ >= monitors->size() || !(*monitors)[index_]) return Poll::closed;
      const auto& now = *(*monitors)[index_];
      if (now.left != rect_.left || now.top != rect_.top || now.right != rect_.right ||
          now.bottom != rect_.bottom) {
        rect_ = now;
        dirty_ = true;
      }
    }
    auto cursor = read_cursor(*conn_);
    CursorMark mark;
    if (cursor) {
      // Shown only where some of its image falls on this monitor: a pointer moving on another
      // monitor is no change here.
      const std::int64_t left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
      if (left < rect_.right && left + cursor->width > rect_.left && top < rect_.bottom &&
          top + cursor->height > rect_.top)
        mark = CursorMark{true, cursor->x - rect_.left, cursor->y - rect_.top, cursor->serial};
    }
    if (mark != drawn_) dirty_ = true;
    if (!dirty_) return Poll::unchanged;
    auto w = static_cast<std::uint16_t>(rect_.right - rect_.left);
    auto h = static_cast<std::uint16_t>(rect_.bottom - rect_.top);
    if (!shm_.grab(*conn_, conn_->root(), static_cast<std::int16_t>(rect_.left),
                   static_cast<std::int16_t>(rect_.top), w, h))
      return Error{"the screen could not be read"};
    if (mark.shown)
      draw_cursor(shm_.data(), w, h, static_cast<std::uint32_t>(w) * 4, *cursor, mark.x, mark.y);
    drawn_ = mark;
    dirty_ = false;
    out = share::BgraView{shm_.data(), w, h, static_cast<std::uint32_t>(w) * 4};
    return Poll::frame;
  }

 private:
  std::unique_ptr<Connection> conn_;
  std::size_t index_;
  share::Rect rect_;
  ShmBuffer shm_;
  xcb_damage_damage_t damage_ = 0;
  bool dirty_ = true;
  CursorMark drawn_;
  Clock::time_point last_check_ = Clock::now();
};

class WindowSource final : public share::FrameSource {
 public:
  WindowSource(std::unique_ptr<Connection> conn, xcb_window_t client)
      : conn_(std::move(conn)), client_(client), shm_(conn_->get()) {}
  ~WindowSource() override { drop_frame(); }

  bool attach() {
    auto* c = conn_->get();
    // Property changes: a program may change its declared shadow margin at any time.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (auto* err = xcb_request_check(
            c, xcb_change_window_attributes_checked(c, client_, XCB_CW_EVENT_MASK, &mask))) {
      std::free(err);
      return false;
    }
    return reframe();
  }

  Result<Poll> poll(share::BgraView& out) override {
    auto* c = conn_->get();
    bool need_reframe = false;
    while (auto* ev = xcb_poll_for_event(c)) {
      auto e = take(ev);
      switch (e->response_type & 0x7F) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(e.get())->window == client_) return Poll::closed;
          need_reframe = true;  // the frame went while the window stays
          break;
        case XCB_UNMAP_NOTIFY:
          if (reinterpret_cast<xcb_unmap_notify_event_t*>(e.get())->window == client_) unmapped_ = true;
          break;
        case XCB_MAP_NOTIFY:
          if (reinterpret_cast<xcb_map_notify_event_t*>(e.get())->window == client_) unmapped_ = false;
          dirty_ = true;
          break;
        case XCB_REPARENT_NOTIFY:
          need_reframe = true;
          break;
        case XCB_CONFIGURE_NOTIFY:
          dirty_ = true;
          need_region_ = true;  // moved or resized: the visible frame and its place change
          break;
        case XCB_PROPERTY_NOTIFY:
          if (reinterpret_cast<xcb_property_notify_event_t*>(e.get())->atom ==
              conn_->atom(Atom::gtk_frame_extents)) {
            dirty_ = true;
            need_region_ = true;
          }
          break;
        default:
          if ((e->response_type & 0x7F) == conn_->damage_event_base() + XCB_DAMAGE_NOTIFY) dirty_ = true;
          break;
      }
    }
    if (xcb_connection_has_error(c)) return Error{"the display connection was lost"};
    if (need_reframe && !reframe()) return Poll::closed;
    if (unmapped_) {
      // Minimized windows are unmapped too; only a withdrawn one is gone for good.
      auto state = conn_->wm_state(client_);
      auto clients = conn_->client_list();
      bool managed = std::find(clients.begin(), clients.end(), client_) != clients.end();
      if (!state || *state == kWithdrawnState || !managed) return Poll::closed;
      return Poll::unchanged;
    }
    if (need_region_) {
      region_ = conn_->frame_region(client_);
      need_region_ = !region_;
    }
    if (!region_) return Poll::unchanged;
    const CursorMark mark = cursor_mark();
    if (mark != drawn_) dirty_ = true;
    if (!dirty_) return Poll::unchanged;
    // A fresh pixmap each time: the old one goes stale when the window is resized or remapped.
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (auto* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame_, pixmap))) {
      std::free(err);
      return Poll::unchanged;  // not viewable right now
    }
    auto g = take(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
    // The visible frame only, inside what the pixmap holds now.
    share::Rect part = region_->in_picture;
    if (g) {
      part.right = std::min<std::int32_t>(part.right, g->width);
      part.bottom = std::min<std::int32_t>(part.bottom, g->height);
    }
    const bool ok =
        g && part.right > part.left && part.bottom > part.top &&
        shm_.grab(*conn_, pixmap, static_cast<std::int16_t>(part.left), static_cast<std::int16_t>(part.top),
                  static_cast<std::uint16_t>(part.right - part.left),
                  static_cast<std::uint16_t>(part.bottom - part.top));
    xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    if (!ok) return Poll::unchanged;
    const auto w = static_cast<std::uint32_t>(part.right - part.left);
    const auto h = static_cast<std::uint32_t>(part.bottom - part.top);
    if (mark.shown && cursor_) draw_cursor(shm_.data(), w, h, w * 4, *cursor_, mark.x, mark.y);
    drawn_ = mark;
    dirty_ = false;
    out = share::BgraView{shm_.data(), w, h, w * 4};
    return Poll::frame;
  }

 private:
  // Where the pointer is drawn in the picture, when it is over this window.
  CursorMark cursor_mark() {
    auto* c = conn_->get();
    auto pointer_ck = xcb_query_pointer(c, conn_->root());
    cursor_ = read_cursor(*conn_);
    auto pointer = take(xcb_query_pointer_reply(c, pointer_ck, nullptr));
    // Over the window: the top-level under the pointer is ours (not one covering it).
    if (!cursor_ || !pointer || !pointer->same_screen || pointer->child != frame_) return CursorMark{};
    const share::Rect& v = region_->on_root;
    if (cursor_->x < v.left || cursor_->x >= v.right || cursor_->y < v.top || cursor_->y >= v.bottom)
      return CursorMark{};
    return CursorMark{true, cursor_->x - v.left, cursor_->y - v.top, cursor_->serial};
  }

  bool reframe() {
    drop_frame();
    auto* c = conn_->get();
    auto frame = conn_->top_level(client_);
    if (!frame) return false;
    frame_ = *frame;
    // Where the visible frame lies in the picture; asked again at the next poll when unknown.
    region_ = conn_->frame_region(client_);
    need_region_ = !region_;
    if (frame_ != client_) {
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, frame_, XCB_CW_EVENT_MASK, &mask);
    }
    // Our own redirection keeps the picture alive for as long as the capture runs.
    xcb_composite_redirect_window(c, frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, frame_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(c);
    dirty_ = true;
    return true;
  }

  void drop_frame() {
    if (!frame_) return;
    auto* c = conn_->get();
    xcb_damage_destroy(c, damage_);
    xcb_composite_unredirect_window(c, frame_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
    frame_ = 0;
  }

  std::unique_ptr<Connection> conn_;
  xcb_window_t client_;
  xcb_window_t frame_ = 0;
  ShmBuffer shm_;
  xcb_damage_damage_t damage_ = 0;
  bool dirty_ = true;
  bool unmapped_ = false;
  std::optional<FrameRegion> region_;
  bool need_region_ = false;
  std::optional<CursorImage> cursor_;
  CursorMark drawn_;
};

}  // namespace

Result<std::unique_ptr<share::FrameSource>> X11Desktop::open(const share::SourceTarget& target) {
  auto conn = Connection::open(display_.empty() ? nullptr : display_.c_str());
  if (!conn) return Error{"the display could not be opened"};
  const auto& e = conn->ext();
  if (!e.shm || !e.damage || !e.composite)
    return Error{"the display cannot capture (MIT-SHM, Composite and Damage are needed)"};
  if (const auto* screen = std::get_if<share::ScreenTarget>(&target)) {
    auto monitors = conn->monitors();
    if (!monitors || screen->index >= monitors->size() || !(*monitors)[screen->index])
      return Error{"Failed to find the specified monitor."};
    auto rect = *(*monitors)[screen->index];
    return std::unique_ptr<share::FrameSource>(
        std::make_unique<ScreenSource>(std::move(conn), screen->index, rect));
  }
  auto handle = std::get<share::WindowTarget>(target).handle;
  if (handle <= 0 || handle > 0xFFFFFFFF) return Error{"window_gone"};
  auto source = std::make_unique<WindowSource>(std::move(conn), static_cast<xcb_window_t>(handle));
  if (!source->attach()) return Error{"window_gone"};
  return std::unique_ptr<share::FrameSource>(std::move(source));
}

}  // namespace palvorn::x11
