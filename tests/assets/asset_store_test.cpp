/*
 * Checks how AssetStore turns a request path into unpacked bytes and a MIME type. Several tests
 * build a store over a generated table of Brotli-compressed entries, ask it for paths and compare
 * the answers with source files read from disk, so table and files must be in the same state. One
 * test hands the store a table of its own with damaged entries, and another reads the generated
 * table directly, without a store.
 */
#include "assets/asset_store.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "asset_fixture.hpp"
#include "asset_fixture_no_index.hpp"
#include "palvorn_assets.hpp"

namespace palvorn {
namespace {

// A file that cannot be opened is recorded as a failure, but the test goes on with an empty
// string. Binary mode keeps line endings as they are, which the byte comparisons rely on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const std::string& rel) { return read_file(std::filesystem::path(FIXTURE_DIR) / rel); }

TEST(AssetStore, ServesEachFileAtItsPathWithItsBytesAndType) {
  AssetStore store(embedded_assets::asset_fixture());
  struct Case {
    const char* path;
    const char* file;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "fixture/index.html", "text/html"},
      {"/guide.html", "fixture/guide.html", "text/html"},
      {"/docs/index.html", "fixture/docs/index.html", "text/html"},
      {"/style.css", "fixture/style.css", "text/css"},
      {"/app.js", "fixture/app.js", "text/javascript"},
      {"/icon.svg", "fixture/icon.svg", "image/svg+xml"},
      {"/image.png", "fixture/image.png", "image/png"},  // every byte value, NUL included
      {"/empty.json", "fixture/empty.json", "application/json"},
      {"/fonts/sample.woff2", "extra/sample.bin", "font/woff2"},  // placed by EXTRA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(store.contains(c.path));
    auto asset = store.get(c.path);
    // Has to come before the dereferences below. A failure here leaves the whole test, so the
    // cases after it are not run.
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, fixture(c.file));
    EXPECT_EQ(asset->mime_type, c.mime);
  }
}

TEST(AssetStore, FallsBackToHtmlThenFolderIndexThenRootIndex) {
  AssetStore store(embedded_assets::asset_fixture());
  struct Case {
    const char* path;
    const char* file;
  };
  const Case cases[] = {
      {"/guide", "fixture/guide.html"},  // ".html" wins over "/index.html"
      {"/guide/", "fixture/index.html"},
      {"/docs", "fixture/docs/index.html"},
      {"/", "fixture/index.html"},
      {"", "fixture/index.html"},
      {"/favicon.ico", "fixture/index.html"},
      {"/fonts/missing.woff2", "fixture/index.html"},
      {"/INDEX.HTML", "fixture/index.html"},  // lookup is exact, so this falls back too
      {"index.html", "fixture/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // contains() answers for the exact stored path, while get() goes on to the fallbacks.
    // "/guide/" shows that a trailing slash is not stripped: "/guide/index.html" is stored, yet
    // the root index is served.
    EXPECT_FALSE(store.contains(c.path));
    auto asset = store.get(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, fixture(c.file));
    EXPECT_EQ(asset->mime_type, "text/html");  // the type of the file served, not of the request
  }
}

// "/page" is still found by adding ".html". With no root index as the last resort, a path that
// matches nothing gives an empty optional.
TEST(AssetStore, WithoutRootIndexUnknownPathsFindNothing) {
  AssetStore store(embedded_assets::asset_fixture_no_index());
  EXPECT_EQ(store.get("/page")->bytes, fixture("no-index/page.html"));
  EXPECT_FALSE(store.get("/").has_value());
  EXPECT_FALSE(store.get("/favicon.ico").has_value());
}

TEST(AssetStore, StoresEachFileAsOneBrotliStream) {
  std::vector<std::string_view> paths;
  for (const auto& entry : embedded_assets::asset_fixture()) paths.push_back(entry.path);
  const std::vector<std::string_view> expected = {
      "/app.js",           "/docs/index.html", "/empty.json", "/fonts/sample.woff2", "/guide.html",
      "/guide/index.html", "/icon.svg",        "/image.png",  "/index.html",         "/style.css"};
  // The order is part of the check: paths are sorted by byte value, and '.' comes before '/', so
  // "/guide.html" precedes "/guide/index.html".
  EXPECT_EQ(paths, expected);
  for (const auto& entry : embedded_assets::asset_fixture()) {
    SCOPED_TRACE(std::string(entry.path));
    // The 16 spare bytes let a stream that unpacks to slightly more than its recorded size still
    // decode, so the size comparison below reports the difference. They also give the empty file a
    // buffer that is not empty.
    std::string out(entry.unpacked_size + 16, '\0');
    std::size_t size = out.size();
    ASSERT_EQ(
        BrotliDecoderDecompress(entry.size, entry.data, &size, reinterpret_cast<std::uint8_t*>(out.data())),
        BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(size, entry.unpacked_size);
  }
}

TEST(AssetStore, DamagedStreamIsNotServed) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // Held in a local so that both iterators, and the later comparison with end(), belong to the
  // same object.
  const auto fixture_entries = embedded_assets::asset_fixture();
  auto css = std::find_if(fixture_entries.begin(), fixture_entries.end(),
                          [](const EmbeddedAsset& e) { return e.path == "/style.css"; });
  ASSERT_NE(css, fixture_entries.end());
  // A good stream whose recorded size disagrees with what it unpacks to is damaged as well.
  const EmbeddedAsset entries[] = {
      {"/index.html", garbage, sizeof garbage, 10},
      {"/longer.css", css->data, css->size, css->unpacked_size - 1},
      {"/shorter.css", css->data, css->size, css->unpacked_size + 1},
      {"/good.css", css->data, css->size, css->unpacked_size},
  };
  // The stream in "/longer.css" unpacks to one byte more than recorded, the one in "/shorter.css"
  // to one byte less. "/good.css" holds the same stream with its true size, which shows that the
  // size mismatch alone causes the refusals.
  AssetStore store(entries);
  EXPECT_FALSE(store.get("/index.html").has_value());
  EXPECT_FALSE(store.get("/longer.css").has_value());
  EXPECT_FALSE(store.get("/shorter.css").has_value());
  EXPECT_EQ(store.get("/good.css")->bytes, fixture("fixture/style.css"));
}

TEST(MimeType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/a.css", "text/css"},
      {"/a.js", "text/javascript"},
      {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/a.json", "application/json"},
      {"/a.woff", "application/octet-stream"},
      {"/a.HTML", "application/octet-stream"},
      {"/a.html.bak", "application/octet-stream"},
      {"/folder.html/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // The match is case-sensitive and looks at the final extension: "/a.html.bak" counts as ".bak",
  // and the dot in "/folder.html/file" belongs to a folder. Whatever is not recognised becomes
  // application/octet-stream.
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

// The real store: the loading page from splash/ and the two fonts from the pinned npm packages.
TEST(BuiltinAssets, HoldTheLoadingPageAndBothFonts) {
  AssetStore store(embedded_assets::palvorn_assets());
  const std::filesystem::path repo(REPO_DIR);
  // The answer is the loading page with type text/html, so this path is served by the root index
  // fallback and not by an icon.
  auto page = store.get("/favicon.ico");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->bytes, read_file(repo / "splash/index.html"));
  EXPECT_EQ(page->mime_type, "text/html");
  for (const char* name : {"figtree", "fredoka"}) {
    const std::string file = std::string(name) + "-latin-wght-normal.woff2";
    auto font = store.get("/fonts/" + file);
    ASSERT_TRUE(font.has_value()) << file;
    EXPECT_TRUE(store.contains("/fonts/" + file));
    EXPECT_EQ(font->bytes, read_file(repo / "node_modules/@fontsource-variable" / name / "files" / file));
    EXPECT_EQ(font->mime_type, "font/woff2");
  }
}

}  // namespace
}  // namespace palvorn
