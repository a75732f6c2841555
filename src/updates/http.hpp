#pragma once
// The updater's HTTP client: one GET at a time, https only (redirects too), streamed to the caller.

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
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // after the Content-Length rule
};

// Called once when the final response's head is in; returning false ends the transfer without
// reading the body (the result is then the head alone).
using HttpOnHead = std::function<bool(const HttpHead&)>;
using HttpOnChunk = std::function<void(std::span<const std::uint8_t>)>;

// Performs the GET on the calling thread. A transport failure is the HTTP client's text.
Result<HttpHead> http_get(const HttpRequest& request, const HttpOnHead& on_head, const HttpOnChunk& on_chunk);

// Whether `url`'s scheme is https (case-insensitive).
bool is_https_url(std::string_view url);

}  // namespace palvorn
