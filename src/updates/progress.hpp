#pragma once
// How a download reports progress: the length from "Content-Length" and the percents worth an
// event (multiples of 5, changes only), at most 21 per download.

#include <cstdint>
#include <optional>
#include <string_view>

namespace palvorn {

// An unsigned decimal with one optional leading "+"; any other character, or a byte outside
// visible ASCII and tab, makes the header count as absent.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

class DownloadProgress {
 public:
  explicit DownloadProgress(std::optional<std::uint64_t> content_length) : length_(content_length) {}

  // Adds a chunk to the byte count; returns the percent to send, if any.
  std::optional<std::uint8_t> add_chunk(std::uint64_t chunk_size);

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::optional<std::uint64_t> length_;
  std::uint64_t bytes_ = 0;
  std::optional<std::uint8_t> last_sent_;
};

// The standard reason phrase of an HTTP status code ("Not Found" for 404); empty when unknown.
std::string_view http_reason_phrase(long status);

}  // namespace palvorn
