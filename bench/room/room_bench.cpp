// CPU cost of publishing the screen: the client process while it publishes 1920x1080 at
// 30 fps into the stand-in server, against a bare libvpx VP8 real-time encode of the same
// frames at the same bitrate, measured in the same run. Prints both and their ratio.
#include <sys/resource.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "room/livekit.hpp"
#include "runtime/runtime.hpp"
#include "stand_in.hpp"

using namespace std::chrono_literals;
using namespace palvorn;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30, kFrames = 30 * 6;
constexpr std::uint64_t kBitrate = 4000000;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Thirty pictures of moving content (a scrolling gradient with a travelling block), so the
// encoder has real work on every frame; made before measuring.
struct Frames {
  std::vector<std::vector<std::uint8_t>> y, u, v;
  Frames() {
    for (std::uint32_t k = 0; k < 30; ++k) {
      std::vector<std::uint8_t> Y(kW * kH), U(kW * kH / 4), V(kW * kH / 4);
      for (std::uint32_t r = 0; r < kH; ++r)
        for (std::uint32_t x = 0; x < kW; ++x) {
          const bool block = (x - k * 40) % kW < 300 && r > 300 && r < 700;
          Y[r * kW + x] = block ? 235 : static_cast<std::uint8_t>((x + r + k * 16) & 0xff);
        }
      for (std::uint32_t r = 0; r < kH / 2; ++r)
        for (std::uint32_t x = 0; x < kW / 2; ++x) {
          U[r * kW / 2 + x] = static_cast<std::uint8_t>((x * 2 + k * 8) & 0xff);
          V[r * kW / 2 + x] = static_cast<std::uint8_t>((r * 2 + k * 4) & 0xff);
        }
      y.push_back(std::move(Y));
      u.push_back(std::move(U));
      v.push_back(std::move(V));
    }
  }
};

template <class T>
std::optional<T> run(rt::Task<T> task, std::chrono::milliseconds within) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = rt::spawn_with_future(wrapped(std::move(task)));
  if (fut.wait_for(within) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// Client CPU seconds per second of publishing; negative on failure.
double publish_cpu(const Frames& frames) {
  room::test::StandIn server;
  if (!server.started()) return -1;
  auto client = room::livekit_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return -1;
  }
  auto conn = run(client.value()->connect(server.url(), server.token(), room::RoomOptions{}), 20s);
  if (!conn || !conn->ok()) return -1;
  auto source = client.value()->create_video_source(kW, kH, true);
  if (!source) return -1;
  auto track = client.value()->create_video_track("screen", source.value());
  if (!track) return -1;
  auto sid =
      run(conn->value().room->publish_video(track.value(), room::video_publish_options(kFps, true, kBitrate)),
          20s);
  if (!sid || !sid->ok()) return -1;

  // Let the connection settle before measuring.
  auto push_for = [&](std::uint32_t count, std::uint32_t first) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto k = (first + i) % 30;
      source.value()->push_i420(room::I420Frame{frames.y[k].data(), frames.u[k].data(), frames.v[k].data(),
                                                kW, kW / 2, kW / 2, kW, kH,
                                                static_cast<std::int64_t>(first + i) * 1000000 / kFps});
      std::this_thread::sleep_until(start + (i + 1) * std::chrono::microseconds(1000000 / kFps));
    }
  };
  push_for(kFps, 0);
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  push_for(kFrames, kFps);
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  server.drain(1s);
  nlohmann::json last;
  for (const auto& j : server.seen)
    if (j.value("event", "") == "video_frame") last = j;
  const bool got = !last.is_null();
  if (got) {
    // What the encoder really produced after its own rate and size adaptation: the client's
    // figure is only comparable to the reference at the same size and rate.
    const double secs = last["ms"].get<double>() / 1000.0;
    std::printf("  server decoded about %d frames in %.1f s (%.1f fps), last %dx%d\n",
                last["count"].get<int>(), secs, secs > 0 ? last["count"].get<int>() / secs : 0.0,
                last["width"].get<int>(), last["height"].get<int>());
  }
  run(
      [](std::shared_ptr<room::Room> r) -> rt::Task<bool> {
        co_await r->close();
        co_return true;
      }(conn->value().room),
      10s);
  if (!got) std::fprintf(stderr, "the server decoded no frame\n");
  return got ? cpu / wall : -1;
}

// libvpx VP8 in real-time mode (speed -6), CBR at the same bitrate;
// CPU seconds per second of video.
double bare_vp8_cpu(const Frames& frames) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return -1;
  cfg.g_w = kW;
  cfg.g_h = kH;
  cfg.g_timebase = {1, static_cast<int>(kFps)};
  cfg.rc_target_bitrate = kBitrate / 1000;
  cfg.rc_end_usage = VPX_CBR;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  // One thread: the encode work itself, without the spin-waits of libvpx's row threads,
  // which inflate CPU time badly on a busy machine.
  cfg.g_threads = 1;
  cfg.kf_max_dist = 3000;
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return -1;
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, -6);
  vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD, 1);

  vpx_image_t img;
  const double cpu0 = cpu_seconds();
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const auto k = i % 30;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<std::uint8_t*>(frames.y[k].data()));
    img.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(frames.u[k].data());
    img.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(frames.v[k].data());
    img.stride[VPX_PLANE_Y] = kW;
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = kW / 2;
    if (vpx_codec_encode(&codec, &img, i, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;
    vpx_codec_iter_t it = nullptr;
    while (vpx_codec_get_cx_data(&codec, &it)) {
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  vpx_codec_destroy(&codec);
  return cpu / (static_cast<double>(kFrames) / kFps);
}

}  // namespace

int main() {
  const Frames frames;
  const double reference = bare_vp8_cpu(frames);
  const double client = publish_cpu(frames);
  if (reference <= 0 || client <= 0) {
    std::fprintf(stderr, "room_bench: measurement failed (client %.3f, reference %.3f)\n", client, reference);
    return 1;
  }
  std::printf("publish 1920x1080@30 VP8 %llu bit/s\n", static_cast<unsigned long long>(kBitrate));
  std::printf("  client process:  %.3f CPU s per s\n", client);
  std::printf("  bare libvpx VP8: %.3f CPU s per s of video\n", reference);
  std::printf("  ratio:           %.2f\n", client / reference);
  return 0;
}
