/*
 * Runs the screen-share commands as coroutines: each takes the arguments it needs, awaits the
 * share code and answers the page. Arguments are checked before that work starts, and the first
 * bad one rejects the call. Starting and switching answer alike, with the share's description as
 * JSON text or the error's text. The call is taken by value, so its resolver stays in the
 * coroutine frame across the await.
 */
#include "commands/share_commands.hpp"

#include <functional>
#include <memory>

#include "commands/dispatch.hpp"
#include "share/audio.hpp"
#include "share/session.hpp"
#include "share/share.hpp"
#include "share/share_ops.hpp"
#include "share/share_sources.hpp"
#include "share/unavailable_display.hpp"
#include "site/url_rules.hpp"

namespace palvorn {

rt::Task<void> share_sources_task(InvokeCall call) {
  auto width = take_u32(call, "thumbWidth");
  if (!width) {
    answer(call, Error{width.error()});
    co_return;
  }
  // Start-up registers both; without them (a build without a display layer) nothing is listed
  // and there is no sound.
  std::shared_ptr<share::SourcePort> port = call.app->states().lookup<share::SourcePort>();
  if (!port) port = std::make_shared<share::UnavailableDisplay>();
  auto support = call.app->states().lookup<share::LoopbackAudioSupport>();
  // Capturing the shared_ptr keeps the support object alive as long as this function object; when
  // none is registered, the answer is false.
  std::function<bool()> sound = [support] { return support && support->loopback_audio_supported(); };
  // The call is its own statement: GCC 12 destroys the arguments of a call made inside a
  // co_await expression twice.
  auto listing = share::share_sources(port, sound, width.value());
  auto listed = co_await std::move(listing);
  if (!listed) {
    answer(call, Error{listed.error()});
    co_return;
  }
  answer(call, Answer(listed.value().dump()));
}

namespace {

Answer info_answer(const Result<share::ShareInfo>& info) {
  if (!info) return Error{info.error()};
  return Answer(share::to_json(info.value()).dump());
}

}  // namespace

rt::Task<void> share_start_task(InvokeCall call) {
  auto args = take_structured(call, "args");
  if (!args) {
    answer(call, Error{args.error()});
    co_return;
  }
  // These named locals live in the coroutine frame until the task ends, so they remain valid
  // across the await even where only a reference is passed on.
  const nlohmann::json value = std::move(args).value();
  const std::string site = app_url().href();
  AppHandle app = call.app;
  auto info = co_await share::share_start(app, value, site);
  answer(call, info_answer(info));
}

rt::Task<void> share_switch_task(InvokeCall call) {
  // With both keys bad, the error is about sourceId, since audio is looked at only after it.
  auto source_id = take_text(call, "sourceId");
  if (!source_id) {
    answer(call, Error{source_id.error()});
    co_return;
  }
  auto audio = take_bool(call, "audio");
  if (!audio) {
    answer(call, Error{audio.error()});
    co_return;
  }
  const std::string id = source_id.value();
  const bool with_audio = audio.value();
  AppHandle app = call.app;
  auto info = co_await share::share_switch(app, id, with_audio);
  answer(call, info_answer(info));
}

rt::Task<void> share_stop_task(InvokeCall call) {
  AppHandle app = call.app;
  const std::optional<std::string_view> no_reason;
  co_await stop_share(app, no_reason);
  answer(call, answer_null());
}

}  // namespace palvorn
