#pragma once
// The web view's permission requests in the window "main". Event-loop thread.

#include "core/app.hpp"

namespace palvorn {

// Permission kinds as the client numbers them.
enum class PermissionKind : int {
  microphone = 0,
  camera = 1,
  geolocation = 2,
  notifications = 3,
  clipboard_read = 4,
  screen_capture = 5,
  midi_sysex = 6,
  other_sensors = 7,
  local_fonts = 9,
  window_management = 10,
  multiple_automatic_downloads = 12,
  file_read_write = 13,
  autoplay = 14,
  other = 15,
};
enum class PermissionAnswer : int { allow = 0, deny = 1, use_default = 2 };

// The web engine's feature requests, numbered as the engine numbers them.
enum class WebFeature : int {
  notifications = 0,
  geolocation = 1,
  media_audio_capture = 2,
  media_video_capture = 3,
  media_audio_video_capture = 4,
  mouse_lock = 5,
  desktop_video_capture = 6,
  desktop_audio_video_capture = 7,
};
PermissionKind permission_kind_for(WebFeature feature);

// Microphone, camera and notifications for the app's own pages; the page's own screen capture
// only where the client cannot capture natively (the app's CapturePort says so).
PermissionAnswer on_permission_request(const AppHandle& app, WebView& view, PermissionKind kind);

}  // namespace palvorn
