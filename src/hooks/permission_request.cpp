/*
 * Translates the web engine's feature requests into the client's permission kinds and answers a
 * kind from what the view shows at that moment. The answer rests on whether the view's current URL
 * is an app page and, for screen capture, on the registered CapturePort. Kinds without a rule
 * here, geolocation among them, get use_default.
 */
#include "hooks/permission_request.hpp"

#include "share/video.hpp"
#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace palvorn {

PermissionKind permission_kind_for(WebFeature feature) {
  switch (feature) {
    case WebFeature::notifications:
      return PermissionKind::notifications;
    case WebFeature::geolocation:
      return PermissionKind::geolocation;
    // Microphone and camera share one rule, so a request for both answers as either does.
    case WebFeature::media_audio_capture:
    case WebFeature::media_audio_video_capture:
      return PermissionKind::microphone;
    case WebFeature::media_video_capture:
      return PermissionKind::camera;
    case WebFeature::desktop_video_capture:
    case WebFeature::desktop_audio_video_capture:
      return PermissionKind::screen_capture;
    case WebFeature::mouse_lock:
      break;
  }
  return PermissionKind::other;
}

PermissionAnswer on_permission_request(const AppHandle& app, WebView& view, PermissionKind kind) {
  // A URL that cannot be read or parsed counts as a foreign page, so the answer falls to
  // use_default instead of allow.
  auto url = view.webview_url();
  auto parsed = url.ok() ? Url::parse(url.value()) : std::nullopt;
  const bool own = parsed && is_app_page(*parsed);
  switch (kind) {
    case PermissionKind::microphone:
    case PermissionKind::camera:
    case PermissionKind::notifications:
      return own ? PermissionAnswer::allow : PermissionAnswer::use_default;
    case PermissionKind::screen_capture: {
      // With native capture the page uses the client's own share instead.
      auto capture = app->states().lookup<share::CapturePort>();
      // This comes before the page check, so a foreign page is denied here too.
      if (capture && capture->supported()) return PermissionAnswer::deny;
      return own ? PermissionAnswer::allow : PermissionAnswer::use_default;
    }
    default:
      return PermissionAnswer::use_default;
  }
}

}  // namespace palvorn
