#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "updates/http.hpp"
#include "updates/progress.hpp"

namespace palvorn {
namespace {

struct Transfer {
  const HttpOnHead* on_head;
  const HttpOnChunk* on_chunk;
  CURL* curl;
  HttpHead head;
  bool head_sent = false;
  bool stopped_after_head = false;
  bool saw_location = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Returns false when the caller wants no body.
bool deliver_head(Transfer& t) {
  if (t.head_sent) return !t.stopped_after_head;
  t.head_sent = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (*t.on_head && !(*t.on_head)(t.head)) t.stopped_after_head = true;
  return !t.stopped_after_head;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): forget the previous head.
    t.head.content_length.reset();
    t.saw_location = false;
  } else if (iequals_prefix(line, "location:")) {
    t.saw_location = true;
  } else if (iequals_prefix(line, "content-length:")) {
    t.head.content_length = parse_content_length(trim(line.substr(15)));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // The final head: not an interim 1xx and not a redirect curl is about to follow.
    if (status >= 200 && !(status >= 300 && status < 400 && t.saw_location)) {
      if (!deliver_head(t)) return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!deliver_head(t)) return 0;
  if (*t.on_chunk) (*t.on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), size * count));
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_https_url(std::string_view url) { return iequals_prefix(url, "https://"); }

Result<HttpHead> http_get(const HttpRequest& request, const HttpOnHead& on_head,
                          const HttpOnChunk& on_chunk) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return make_error("could not create an HTTP transfer");
  Transfer t{&on_head, &on_chunk, curl, {}, false, false};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Installers are only ever fetched over TLS, including after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy, not even one from the environment
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No overall time-out (installers are large), but a dead peer must not block every later
  // check: give up on a connection that cannot be made or that stalls for two minutes.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Larger reads than the default 16 KiB, as the curl tool makes: fewer calls per installer.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(curl);
  Result<HttpHead> result = t.head;
  if (code != CURLE_OK && !(t.stopped_after_head && code == CURLE_WRITE_ERROR)) {
    result = make_error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  } else if (!t.head_sent) {
    // A response without a body (204, or a 2xx with length 0) still has a head.
    deliver_head(t);
    result = t.head;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace palvorn
