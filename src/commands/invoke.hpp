#pragma once
// One call of the page's invoke function, as the shell hands it to the dispatcher after the
// permission check has accepted it.

#include "core/app.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn {

// Answers the page's promise, once. Safe to call from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Fulfils the promise with this JSON text.
  virtual void fulfil(std::string json_text) = 0;
  // Rejects the promise with this JSON value (a plain string for every command here).
  virtual void reject(nlohmann::json value) = 0;
};

struct InvokeCall {
  std::string command;
  // The page's argument object; none when the call carried a raw byte payload instead.
  std::optional<nlohmann::json> args;
  // The window of the calling web view; null when the web view is not a window's.
  std::shared_ptr<Window> window;
  AppHandle app;
  std::shared_ptr<Resolver> resolver;
};

// Recognises the command and runs or spawns it; false only when the name is none of the
// seventeen (the shell then rejects with its not-found text). Event-loop thread.
bool invoke_handler(InvokeCall call);

// The shell's rejection text for a name invoke_handler did not take: "command <name> not found".
std::string command_not_found_text(std::string_view command);

}  // namespace palvorn
