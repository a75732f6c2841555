// Url::parse on arbitrary bytes: no crash, a serialisation that re-parses to itself, and the URL
// rules and permission check answering for whatever parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/permissions.hpp"
#include "site/url_rules.hpp"
#include "url/url.hpp"

namespace {

// Aborts rather than returning a result, so a broken rule ends the run as a crash the fuzzer can
// record. Unlike assert, it stays active when NDEBUG is defined.
void require(bool condition) {
  if (!condition) std::abort();
}

// The second parse gets no base, so the serialised text must be absolute on its own.
void check_fixed_point(const palvorn::Url& url) {
  auto again = palvorn::Url::parse(url.href());
  require(again.has_value());
  require(again->href() == url.href());
  require(again->origin() == url.origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palvorn;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Built on the first call and reused for later inputs, so a run spends its time on the input and
  // not on setup.
  static const Url base = *Url::parse("https://palvorn.app/channels/@me?x#y");
  static const Url file_base = *Url::parse("file:///C:/dir/file");
  static const PermissionTable table = [] {
    PermissionTable t = PermissionTable::built_in();
    (void)t.add_grant(runtime_grant("http://localhost:3000"));
    return t;
  }();

  // With the null base an input must be absolute to parse; the other two let relative text resolve
  // against an https and a file URL.
  for (const Url* b : {static_cast<const Url*>(nullptr), &base, &file_base}) {
    auto url = Url::parse(input, b);
    if (!url) continue;
    check_fixed_point(*url);
    for (unsigned char c : url->href()) require(c >= 0x20 && c < 0x7F);  // always ASCII, no controls

    (void)same_site(*url, base);
    (void)same_site(base, *url);
    const bool production_app = url_rules::is_app_page(*url, "https://palvorn.app");
    const bool local_app = url_rules::is_app_page(*url, "http://localhost:3000");
    require(!(production_app && local_app));  // the two sites share no page
    (void)is_local_page(*url);
    (void)table.check("share_start", "main", url->href());

    // The raw input becomes the fragment of a copy, so the setter has to cope with the same
    // arbitrary bytes as the parser.
    Url copy = *url;
    copy.set_fragment(input);
    check_fixed_point(copy);
  }

  // The parity of the size picks the flag without using up an input byte: 4 bytes pass true, 5
  // pass false.
  const Url splash = splash_url(input, size % 2 == 0);
  require(is_local_page(splash));
  require(splash.path() == "/index.html");
  check_fixed_point(splash);
  return 0;
}
