#pragma once
// The updater's HTTP client: one GET at a time, https only (redirects too), streamed to the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace palvorn {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  // A CA bundle trusted instead of the system's; only a test build's settings name one.
  std::optional<std::string> ca_file;
  // A body announced or received beyond this many bytes ends the transfer with an error
  // ("<what> is larger than N bytes").
  std::optional<std::uint64_t> max_body{};
  std::string what = "the response";
  // The transfer ends with an error at this time, whatever it is doing.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // And when fewer than `stall_min_bytes` arrive in any `stall_window` (from the start of the
  // request): a peer that sends a few bytes now and then holds no check up.
  std::chrono::milliseconds stall_window{0};
  std::uint64_t stall_min_bytes = 0;
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // after the Content-Length rule
};

// Called once when the final response's head is in; returning false ends the transfer without
// reading the body (the result is then the head alone).
using HttpOnHead = std::function<bool(const HttpHead&)>;
// Returning false ends the transfer with an error (the caller knows which).
using HttpOnChunk = std::function<bool(std::span<const std::uint8_t>)>;

// Performs the GET on the calling thread. A transport failure is the HTTP client's text.
Result<HttpHead> http_get(const HttpRequest& request, const HttpOnHead& on_head, const HttpOnChunk& on_chunk);

// Whether `url`'s scheme is https (case-insensitive).
bool is_https_url(std::string_view url);

}  // namespace palvorn
