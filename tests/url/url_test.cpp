#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvorn {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: the input must be refused
};

void expect_parses(const std::vector<Case>& cases, const Url* base = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input, base);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    // The serialisation is a fixed point of the parser.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(UrlParse, SchemeHostCaseAndDefaultPorts) {
  expect_parses({
      {"HTTP://EXAMPLE.COM/A?B#C", "http://example.com/A?B#C"},
      {"http://example.com", "http://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com:0443/x", "https://example.com/x"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"http://example.com:/", "http://example.com/"},
      {"  http://example.com/\t\na\r  ", "http://example.com/a"},
      {"http://a:b@c:29/d", "http://a:b@c:29/d"},
      {"http://@host/", "http://host/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://:@host/", "http://host/"},
      {"foo://Host.Example/", "foo://Host.Example/"},
  });
}

TEST(UrlParse, PathsDotSegmentsAndBackslashes) {
  expect_parses({
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/c", "http://example.com/c"},
      {"http://example.com/a/.%2e/c/%2e", "http://example.com/c/"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/...", "http://example.com/a/..."},
      {"http://example.com//a//", "http://example.com//a//"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http:\\\\example.com\\x", "http://example.com/x"},
      {"https:/example.com", "https://example.com/"},
      {"https:example.com", "https://example.com/"},
      {"foo://h/a\\b/../c", "foo://h/c"},
      {"foo:/.//x", "foo:/.//x"},
      {"foo:/a/..//x", "foo:/.//x"},
  });
}

TEST(UrlParse, PercentEncodeSets) {
  expect_parses({
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"http://example.com/\"<>{}`", "http://example.com/%22%3C%3E%7B%7D%60"},
      {"http://example.com/?\"<>`{}", "http://example.com/?%22%3C%3E`{}"},
      {"http://example.com/#\"<>`{}", "http://example.com/#%22%3C%3E%60{}"},
      {"https://example.com/?a='b'", "https://example.com/?a=%27b%27"},
      {"foo://h/?a='b'", "foo://h/?a='b'"},
      {"http://example.com/\xC3\xA4?\xC3\xA4#\xC3\xA4", "http://example.com/%C3%A4?%C3%A4#%C3%A4"},
      {"http://example.com/%zz%41", "http://example.com/%zz%41"},
      {"http://example.com/\xFF", "http://example.com/%FF"},
      {"http://us\xC3\xA9r@h/", "http://us%C3%A9r@h/"},
  });
}

TEST(UrlParse, Ipv4Forms) {
  expect_parses({
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://0XFFFFFFFF/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},  // full-width digits
      {"http://example.1a/", "http://example.1a/"},
      {"foo://1.2.3/", "foo://1.2.3/"},  // opaque hosts are not numbers
      {"http://192.168.0.257/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.09/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://999999999999999999999/", nullptr},
  });
}

TEST(UrlParse, Ipv6Forms) {
  expect_parses({
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
      {"http://[ABCD:00EF::]/", "http://[abcd:ef::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"foo://[::1]/", "foo://[::1]/"},
      {"http://[1::1::1]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[::256.0.0.1]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[g::]/", nullptr},
  });
}

TEST(UrlParse, DomainsToAscii) {
  expect_parses({
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://M\xC3\x9CNCHEN.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://%4D%c3%bcnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},  // non-transitional: sharp s is kept
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // full-width letters
      {"http://a\xE3\x80\x82"
       "b/",
       "http://a.b/"},  // ideographic full stop
      {"http://under_score.example/", "http://under_score.example/"},
      {"http://-x.\xC3\xBC.com/", "http://-x.xn--tda.com/"},  // ASCII labels stay lenient beside IDN ones
      {"http://\xEF\xBC\xA1\xE3\x80\x82\xC3\xBC\xEF\xBC\x8E\xEF\xBC\xA3\xEF\xBD\xA1"
       "d/",
       "http://a.xn--tda.c.d/"},
      {"http://xn--a.com/", nullptr},       // not valid punycode
      {"http://a.\xC3\xBC.123/", nullptr},  // ends in a number that is no IPv4 address
      {"http://a b/", nullptr},
      {"http://a%20b/", nullptr},
      {"http://a<b/", nullptr},
      {"http://a%25b/", nullptr},
      {"http://exa%00mple/", nullptr},
      {"http://a%ffb/", nullptr},
      {"http://\xFF.com/", nullptr},
      {"foo://ex ample/", nullptr},
  });
}

TEST(UrlParse, OpaquePaths) {
  expect_parses({
      {"mailto:Someone@Example.com?subject=Hi There", "mailto:Someone@Example.com?subject=Hi%20There"},
      {"about:blank", "about:blank"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"data:text/plain,a #x", "data:text/plain,a%20#x"},
      {"tel:+1 555 ?x", "tel:+1 555%20?x"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"sc:\\../", "sc:\\../"},
      {"sc:\x01\xC3\xA4", "sc:%01%C3%A4"},
  });
  auto mail = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "a@b.c");
  EXPECT_EQ(mail->host(), "");
  EXPECT_EQ(mail->origin(), "null");
}

TEST(UrlParse, FileUrls) {
  expect_parses({
      {"file:///C:/a/../../b", "file:///C:/b"},
      {"file:///C|/a", "file:///C:/a"},
      {"file:c:\\x", "file:///c:/x"},
      {"file://localhost/x", "file:///x"},
      {"file:/x", "file:///x"},
      {"file://HOST/share", "file://host/share"},
      {"FILE:///tmp/a b", "file:///tmp/a%20b"},
  });
}

TEST(UrlParse, Failures) {
  expect_parses({
      {"", nullptr},
      {"   ", nullptr},
      {"example.com", nullptr},
      {"/path", nullptr},
      {"1http://x/", nullptr},
      {"http://", nullptr},
      {"http:///", nullptr},
      {"http://user@/", nullptr},
      {"http://host:65536/", nullptr},
      {"http://host:8a/", nullptr},
      {"http://host:-1/", nullptr},
      {"https://[::1]:99999/", nullptr},
      {"http://host:000000000000000000080/", "http://host/"},
  });
}

TEST(UrlParse, RelativeResolution) {
  auto base = Url::parse("https://palvorn.app/a/b?q#f");
  ASSERT_TRUE(base);
  expect_parses(
      {
          {"c", "https://palvorn.app/a/c"},
          {"/c", "https://palvorn.app/c"},
          {"../c", "https://palvorn.app/c"},
          {"../../../../x", "https://palvorn.app/x"},
          {"./", "https://palvorn.app/a/"},
          {"..", "https://palvorn.app/"},
          {"?x", "https://palvorn.app/a/b?x"},
          {"#y", "https://palvorn.app/a/b?q#y"},
          {"", "https://palvorn.app/a/b?q"},
          {"//other.com/x", "https://other.com/x"},
          {"\\\\other.com", "https://other.com/"},
          {"https:c", "https://palvorn.app/a/c"},
          {"http:foo", "http://foo/"},
          {"mailto:x", "mailto:x"},
          {"/channels/@me", "https://palvorn.app/channels/@me"},
      },
      &*base);

  auto opaque = Url::parse("mailto:x?y");
  ASSERT_TRUE(opaque);
  expect_parses({{"#f", "mailto:x?y#f"}, {"y", nullptr}, {"?z", nullptr}}, &*opaque);

  auto file = Url::parse("file:///C:/dir/file");
  ASSERT_TRUE(file);
  expect_parses({{"..", "file:///C:/"}, {"/x", "file:///C:/x"}, {"/d:/y", "file:///d:/y"}, {"d:/y", "d:/y"}},
                &*file);
}

TEST(UrlParts, Accessors) {
  auto url = Url::parse("HTTPS://User:Pw@Palvorn.App:8443/a%20b?c=d#e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), "palvorn.app");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/a%20b");
  EXPECT_EQ(url->query(), "c=d");
  EXPECT_EQ(url->fragment(), "e");

  auto bare = Url::parse("https://palvorn.app");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->port_or_default(), 443);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);

  auto empty_parts = Url::parse("http://h/?#");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(empty_parts->query(), "");
  EXPECT_EQ(empty_parts->fragment(), "");

  EXPECT_EQ(Url::parse("foo://h/")->port_or_default(), std::nullopt);
  EXPECT_EQ(Url::parse("file:///x")->port_or_default(), std::nullopt);
}

TEST(UrlParts, Origins) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://palvorn.app:443/x?y#z", "https://palvorn.app"},
      {"http://localhost:3000/x", "http://localhost:3000"},
      {"ws://h:81/", "ws://h:81"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ftp://h/", "ftp://h"},
      {"file:///x", "null"},
      {"palvorn://localhost/index.html", "null"},
      {"about:blank", "null"},
      {"blob:https://palvorn.app/uuid", "https://palvorn.app"},
      {"blob:ftp://h/uuid", "null"},
      {"blob:nonsense", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(UrlParts, SetFragmentEncodesAndReplaces) {
  auto url = Url::parse("http://h/p?q#old");
  ASSERT_TRUE(url);
  url->set_fragment("a b\"<>`#{}");
  EXPECT_EQ(url->href(), "http://h/p?q#a%20b%22%3C%3E%60#{}");
  EXPECT_EQ(url->fragment(), "a%20b%22%3C%3E%60#{}");
  url->clear_fragment();
  EXPECT_EQ(url->href(), "http://h/p?q");
}

TEST(FormUrlencode, ByteSerialiser) {
  EXPECT_EQ(form_urlencode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode("~!'()"), "%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode("?=&#+%"), "%3F%3D%26%23%2B%25");
  EXPECT_EQ(form_urlencode("\xC3\xA4\n"), "%C3%A4%0A");
  EXPECT_EQ(form_urlencode(std::string_view("\0", 1)), "%00");
  EXPECT_EQ(form_urlencode(""), "");
}

}  // namespace
}  // namespace palvorn
