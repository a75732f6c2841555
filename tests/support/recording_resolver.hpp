#pragma once
// The invoke call's answer as a test sees it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/invoke.hpp"

namespace palvorn::testing {

// Keeps what the command answered; counts answers so a double answer shows.
class RecordingResolver : public Resolver {
 public:
  int answers = 0;
  std::optional<std::string> fulfilled;
  std::optional<nlohmann::json> rejected;

  void fulfil(std::string json_text) override {
    ++answers;
    fulfilled = std::move(json_text);
  }
  void reject(nlohmann::json value) override {
    ++answers;
    rejected = std::move(value);
  }
  // The rejection as text, or "" when the call was not rejected with a string.
  std::string rejection() const {
    return rejected && rejected->is_string() ? rejected->get<std::string>() : "";
  }
};

}  // namespace palvorn::testing
