#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updates/http.hpp"
#include "updates/progress.hpp"

namespace palvorn {
namespace {

// The HTTP library, loaded on the first transfer rather than linked: with the TLS, LDAP and SSH
// libraries it brings, it cost every start of the program ~7 ms in the dynamic loader, for
// transfers that only the update check makes, well after the window is up.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// Loads and initializes the library once for the process (it stays loaded); the error when it
// cannot be loaded.
Result<const Curl*> curl_library() {
  static std::once_flag once;
  static Curl curl;
  static std::string problem;
  std::call_once(once, [] {
    void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      problem = std::string("the HTTP library could not be loaded: ") + (why ? why : kCurlLibrary);
      return;
    }
    const bool complete = resolve(library, "curl_global_init", curl.global_init) &&
                          resolve(library, "curl_easy_init", curl.easy_init) &&
                          resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                          resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                          resolve(library, "curl_easy_perform", curl.easy_perform) &&
                          resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                          resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                          resolve(library, "curl_slist_append", curl.slist_append) &&
                          resolve(library, "curl_slist_free_all", curl.slist_free_all);
    if (!complete) {
      problem = std::string("the HTTP library ") + kCurlLibrary + " lacks a function this program uses";
      return;
    }
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      problem = "the HTTP library could not be initialized";
  });
  if (!problem.empty()) return make_error(problem);
  return &curl;
}

struct Transfer {
  const Curl* api;
  const HttpOnHead* on_head;
  const HttpOnChunk* on_chunk;
  CURL* curl;
  const HttpRequest* request;
  HttpHead head{};
  bool head_sent = false;
  bool stopped_after_head = false;
  bool saw_location = false;
  // Set when one of the request's bounds ended the transfer; that is then its error.
  std::optional<std::string> broken_bound{};
  std::uint64_t body_bytes = 0;
  // Everything received (heads too), and where the current stall window began.
  std::uint64_t received = 0;
  std::uint64_t window_start_bytes = 0;
  std::chrono::steady_clock::time_point window_start{};
};

std::string too_large(const Transfer& t) {
  return t.request->what + " is larger than " + std::to_string(*t.request->max_body) + " bytes";
}

// Curl's own low-speed limit judges the speed of the last few seconds only: a peer that sends
// a burst every minute looks fast after each burst, and the limit never runs out. The window
// here counts every byte since it began; a request with a deadline (the manifest's) also ends
// there. A transfer without one goes on as long as it keeps above the window's floor.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const HttpRequest& r = *t.request;
  if (now >= r.deadline) {
    t.broken_bound = "the update check did not end in time";
    return 1;
  }
  if (r.stall_window.count() > 0 && now - t.window_start >= r.stall_window) {
    if (t.received - t.window_start_bytes < r.stall_min_bytes) {
      t.broken_bound = "the transfer stalled: fewer than " + std::to_string(r.stall_min_bytes) +
                       " bytes in " + std::to_string(r.stall_window.count()) + " ms";
      return 1;
    }
    t.window_start = now;
    t.window_start_bytes = t.received;
  }
  return 0;
}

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
  t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (*t.on_head && !(*t.on_head)(t.head)) t.stopped_after_head = true;
  return !t.stopped_after_head;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.received += line.size();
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
    t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // The final head: not an interim 1xx and not a redirect curl is about to follow.
    if (status >= 200 && !(status >= 300 && status < 400 && t.saw_location)) {
      // Refused before a byte of it is read.
      if (status <= 299 && t.request->max_body && t.head.content_length &&
          *t.head.content_length > *t.request->max_body) {
        t.broken_bound = too_large(t);
        return 0;
      }
      if (!deliver_head(t)) return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!deliver_head(t)) return 0;
  t.received += size * count;
  t.body_bytes += size * count;
  if (t.request->max_body && t.body_bytes > *t.request->max_body) {
    t.broken_bound = too_large(t);
    return 0;
  }
  if (*t.on_chunk && !(*t.on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), size * count)))
    return 0;
  return size * count;
}

}  // namespace

bool is_https_url(std::string_view url) { return iequals_prefix(url, "https://"); }

Result<HttpHead> http_get(const HttpRequest& request, const HttpOnHead& on_head,
                          const HttpOnChunk& on_chunk) {
  auto loaded = curl_library();
  if (!loaded) return make_error(loaded.error());
  const Curl& api = *loaded.value();
  CURL* curl = api.easy_init();
  if (!curl) return make_error("could not create an HTTP transfer");
  Transfer t{&api, &on_head, &on_chunk, curl, &request};
  t.window_start = std::chrono::steady_clock::now();
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = api.slist_append(headers, h.c_str());

  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Installers are only ever fetched over TLS, including after a redirect.
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy, not even one from the environment
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A dead peer must not block every later check: the request's deadline and stall window
  // (on_progress, called about once a second even while nothing arrives), and a connection
  // that cannot be made.
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (request.ca_file) api.easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Larger reads than the default 16 KiB, as the curl tool makes: fewer calls per installer.
  api.easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024L);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode code = api.easy_perform(curl);
  Result<HttpHead> result = t.head;
  if (t.broken_bound) {
    result = make_error(*t.broken_bound);
  } else if (code != CURLE_OK && !(t.stopped_after_head && code == CURLE_WRITE_ERROR)) {
    result = make_error(error_text[0] ? std::string(error_text) : std::string(api.easy_strerror(code)));
  } else if (!t.head_sent) {
    // A response without a body (204, or a 2xx with length 0) still has a head.
    deliver_head(t);
    result = t.head;
  }
  api.slist_free_all(headers);
  api.easy_cleanup(curl);
  return result;
}

}  // namespace palvorn
