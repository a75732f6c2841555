#pragma once
// Runs the stand-in room server (tests/fixtures/livekit/server.js) as a child process and
// talks to it over its JSON-lines control channel. Every wait has a deadline.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace palvorn::room::test {

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool started() const { return port_ != 0; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  const std::string& bad_token() const { return bad_token_; }

  void command(const nlohmann::json& cmd);
  // The next report that matches, within the deadline; every report read is kept in `seen`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds within);
  std::optional<nlohmann::json> wait_for_event(const std::string& event, std::chrono::milliseconds within);
  // Reads whatever arrives during `d`.
  void drain(std::chrono::milliseconds d);

  std::vector<nlohmann::json> seen;

 private:
  std::optional<nlohmann::json> next_line(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  int port_ = 0;
  std::string token_;
  std::string bad_token_;
};

}  // namespace palvorn::room::test
