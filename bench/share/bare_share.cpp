// The least a window share must do, for the share benchmark to measure the client against:
// grab one window at a fixed frame rate with MIT-SHM (from the window's Composite picture, as
// the client does), convert BGRA to I420 with libyuv, and encode with libvpx VP8 in real-time
// mode at a fixed bitrate. Nothing is sent; the encoded frames and bytes are counted.
//   bare_share WINDOW FPS BITRATE CPU_USED THREADS
// Prints "ready" once the first frame is encoded; then each stdin line "count" is answered
// with "FRAMES BYTES QP_SUM" (encoded so far; QP_SUM adds up each frame's quantiser, 0-127).
// Ends at the end of its input.
#include <libyuv/convert.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* r) {
  return {r, &std::free};
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_share: %s\n", what);
  std::exit(1);
}

// The window manager's frame around the window: the window whose parent is the root.
xcb_window_t top_level(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  for (;;) {
    auto t = take(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!t) fail("the window is gone");
    if (t->parent == root || t->parent == XCB_NONE) return w;
    w = t->parent;
  }
}

std::atomic<std::uint64_t> frames{0}, bytes{0}, qp_sum{0};
std::atomic<bool> ready{false}, done{false};

void run(xcb_window_t window, unsigned fps, unsigned bitrate, int cpu_used, unsigned threads) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) fail("no display");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t frame = top_level(c, root, window);
  // Where the window lies in its frame's picture, and its size.
  auto geo = take(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  auto at =
      take(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, frame, 0, 0), nullptr));
  if (!geo || !at) fail("the window is gone");
  const unsigned w = geo->width & ~1u, h = geo->height & ~1u;

  xcb_composite_redirect_window(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  if (auto* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame, pixmap))) {
    std::free(err);
    fail("the window has no picture");
  }
  const int shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(w) * h * 4, IPC_CREAT | 0600);
  if (shmid < 0) fail("no shared memory");
  auto* shm = static_cast<std::uint8_t*>(shmat(shmid, nullptr, 0));
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (auto* err =
          xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(shmid), 0))) {
    std::free(err);
    fail("the display refused the shared memory");
  }
  shmctl(shmid, IPC_RMID, nullptr);

  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) fail("no VP8 encoder");
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_timebase = {1, static_cast<int>(fps)};
  cfg.rc_target_bitrate = bitrate / 1000;
  cfg.rc_end_usage = VPX_CBR;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.g_threads = threads;
  cfg.kf_max_dist = 3000;
  cfg.rc_dropframe_thresh = 0;
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
    fail("the encoder refused its settings");
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, cpu_used);
  vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD, 1);

  std::vector<std::uint8_t> i420(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  vpx_image_t img;
  vpx_img_wrap(&img, VPX_IMG_FMT_I420, w, h, 1, y);
  img.planes[VPX_PLANE_U] = u;
  img.planes[VPX_PLANE_V] = v;
  img.stride[VPX_PLANE_Y] = static_cast<int>(w);
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(w / 2);

  const auto period = std::chrono::microseconds(1000000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t pts = 0; !done.load(); ++pts) {
    auto r = take(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, pixmap, at->dst_x, at->dst_y, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr));
    if (!r) fail("the grab failed");
    libyuv::ARGBToI420(shm, static_cast<int>(w * 4), y, static_cast<int>(w), u, static_cast<int>(w / 2), v,
                       static_cast<int>(w / 2), static_cast<int>(w), static_cast<int>(h));
    if (vpx_codec_encode(&codec, &img, pts, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) fail("the encode failed");
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      bytes += pkt->data.frame.sz;
      // The quantiser on the bitstream's 0-127 scale, as the stand-in reports the client's.
      int q = 0;
      vpx_codec_control(&codec, VP8E_GET_LAST_QUANTIZER, &q);
      qp_sum += q;
      ++frames;
      ready.store(true);
    }
    // A fixed schedule; when late, the next frame is due a whole period from now.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  vpx_codec_destroy(&codec);
  xcb_shm_detach(c, seg);
  xcb_free_pixmap(c, pixmap);
  xcb_disconnect(c);
  shmdt(shm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: bare_share WINDOW FPS BITRATE CPU_USED THREADS");
  const auto window = static_cast<xcb_window_t>(std::stoul(argv[1], nullptr, 0));
  const unsigned fps = std::stoul(argv[2]), bitrate = std::stoul(argv[3]), threads = std::stoul(argv[5]);
  const int cpu_used = std::stoi(argv[4]);
  if (fps == 0 || bitrate == 0 || threads == 0) fail("fps, bitrate and threads must be positive");
  std::thread worker(run, window, fps, bitrate, cpu_used, threads);
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);)
    if (line == "count")
      std::cout << frames.load() << ' ' << bytes.load() << ' ' << qp_sum.load() << std::endl;
  done.store(true);
  worker.join();
  return 0;
}
