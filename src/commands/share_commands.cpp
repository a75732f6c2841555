#include "commands/share_commands.hpp"

#include <functional>
#include <memory>

#include "commands/dispatch.hpp"
#include "share/audio.hpp"
#include "share/share_sources.hpp"
#include "share/unavailable_display.hpp"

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

}  // namespace palvorn
