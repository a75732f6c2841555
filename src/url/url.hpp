#pragma once
// A URL value parsed and serialised the way browsers do (WHATWG URL Standard): special schemes
// (http, https, ws, wss, ftp, file) with hierarchical paths, other schemes with opaque paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn {

class Url {
 public:
  // Parses `input`, resolving it against `base` when given. Never throws; bad input gives nullopt.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }  // the serialisation
  std::string scheme() const;                        // lower case, without ':'
  std::string username() const;
  std::string password() const;
  std::string host() const;                         // serialised host; "" when none
  std::optional<uint16_t> port() const;             // explicit non-default port only
  std::optional<uint16_t> port_or_default() const;  // explicit, else the scheme's default
  std::string path() const;                         // serialised path
  std::optional<std::string> query() const;         // without '?'
  std::optional<std::string> fragment() const;      // without '#'
  std::string origin() const;                       // ASCII serialisation ("null" when opaque)
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // Replaces the fragment (percent-encoding it); an empty argument leaves an empty fragment ("#").
  void set_fragment(std::string_view fragment);
  void clear_fragment();

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;  // only the parser makes URLs
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; nullopt when the URL has none
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;  // segments; one element holding the whole path when opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The application/x-www-form-urlencoded byte serialiser: alphanumerics and *-._ kept, space as '+',
// every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view bytes);

}  // namespace palvorn
