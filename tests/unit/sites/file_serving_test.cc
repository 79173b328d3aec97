/*
 * Checks how a request target becomes a response from a site's folder: the path is decoded and
 * resolved, kept inside the folder, and answered with an open file, the site's 404.html or a plain
 * text. The small steps, such as decoding, content types and the policy header, are tested first
 * on their own. The SiteFolder fixture then builds a real folder with links, a pipe and neighbours
 * outside it, and runs whole targets against it. The last test follows an opened folder through a
 * swap on disk, where site_folders_changed tells holders to open it again.
 */
#include "main/sites/file_serving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/fake_shell.h"
#include "sites/site_fixtures.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using namespace quorvel::testing;

// Names are compared with exact case and the first match wins. A missing header gives an empty
// string, the same as an empty value.
std::string header(const http::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// The body as the server would send it: the open file's bytes, or the text.
std::string body_of(const http::Response& r) {
  if (!r.open_file) return r.body;
  // pread starts at offset 0 and leaves the descriptor's position alone, so the result does not
  // depend on earlier reads.
  std::string out(r.open_file.size(), '\0');
  EXPECT_EQ(::pread(r.open_file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(FileServing, PercentDecodePath) {
  // A percent sign without two hex digits after it stays as text, so %+1 is not read as a signed
  // number. Decoded bytes that are not valid UTF-8 become U+FFFD: the lone %ff gives one, and so
  // does the cut-short %e2%82, while %C3%A9 is a complete character and passes through.
  std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},        {"%2e%2E", ".."},       {"a%2Fb", "a/b"},     {"%", "%"},
      {"a%4", "a%4"},          {"%+1", "%+1"},         {"%zz", "%zz"},       {"%41%42", "AB"},
      {"%ff", "\xEF\xBF\xBD"}, {"%C3%A9", "\xC3\xA9"}, {"%e2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_path(in), out) << in;
}

TEST(FileServing, ContentTypes) {
  // The extension is matched with exact case, so x.PNG falls back to the general type. It is taken
  // from the last part of the path: the dot in a.d/README belongs to the folder and gives no
  // extension.
  std::pair<std::string, std::string> cases[] = {
      {"a/x.js", "text/javascript; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"},
      {"x.html", "text/html; charset=utf-8"},
      {"x.png", "image/png"},
      {"x.PNG", "application/octet-stream"},
      {"x.HTML", "application/octet-stream"},
      {"x.htm", "application/octet-stream"},
      {"x.mp4", "application/octet-stream"},
      {"x.woff2", "font/woff2"},
      {"x.json", "application/json"},
      {"README", "application/octet-stream"},
      {"a.d/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(FileServing, ConnectSources) {
  json connect = json::array({
      "https://API.Example.com/", "http://plain.example", "https://*", "https://a.example/path", "https://a.example:123456",
      "https://*.cdn.example:8443", 42, "https://a*.example", "https://*.*.example", "https://a.example:", "https://",
      "https://ok.example:443//", "HTTPS://upper.example", "https://bad_host.example",
  });
  EXPECT_EQ(csp_connect_sources(connect),
            (std::vector<std::string>{"https://api.example.com", "https://*.cdn.example:8443", "https://ok.example:443"}));

  json many = json::array();
  // The list stops at 64 sources and keeps the first ones, so h0 to h63 stay and h64 to h69 are
  // dropped.
  for (int i = 0; i < 70; ++i) many.push_back("https://h" + std::to_string(i) + ".example");
  auto sources = csp_connect_sources(many);
  ASSERT_EQ(sources.size(), 64u);
  EXPECT_EQ(sources.front(), "https://h0.example");
  EXPECT_EQ(sources.back(), "https://h63.example");
  EXPECT_TRUE(csp_connect_sources(json("https://a.example")).empty());
}

TEST(FileServing, PolicyHasDoorsThenManifest) {
  TempDir t;
  const std::string base =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob: http://localhost:* http://127.0.0.1:* "
      "http://*.localhost:* ";
  // base ends in a space and the sources follow it, so an empty list leaves that space in front of
  // the semicolon.
  EXPECT_EQ(report_only_policy({}, t.path), base + "; report-uri /.quorvel/csp");
  put(t.path / "quorvel.json", R"({"connect": ["https://B.example/", "nope"], "other": 1})");
  EXPECT_EQ(report_only_policy({"https://door.example"}, t.path),
            base + "https://door.example https://b.example; report-uri /.quorvel/csp");
  // A connect value that is no array adds nothing, and neither does a manifest that fails to
  // parse; the rest of the policy is still written.
  put(t.path / "quorvel.json", R"({"connect": "https://b.example"})");
  EXPECT_EQ(report_only_policy({"https://door.example"}, t.path), base + "https://door.example; report-uri /.quorvel/csp");
  put(t.path / "quorvel.json", "not json");
  EXPECT_EQ(report_only_policy({}, t.path), base + "; report-uri /.quorvel/csp");
}

// Files outside the site sit where a stray path would reach them. The sibling site-other begins
// with the site's own name, so a check that compared paths as plain text prefixes would take it
// for part of the site.
struct SiteFolder : ::testing::Test {
  TempDir t;
  fs::path site = t.path / "sites" / "site";
  void SetUp() override {
    put(site / "index.html", "top");
    put(site / "404.html", "missing");
    put(site / "about.html", "about");
    put(site / "docs" / "index.html", "docs");
    put(site / "my file.txt", "spaced");
    put(site / "pic.png", "png");
    put(site / "pic.PNG", "PNG");
    put(site / "a" / "b.txt", "b");
    put(t.path / "sites" / "sites.json", "{}");
    put(t.path / "wallet.json", "secret");
    put(t.path / "sites" / "site-other" / "x.txt", "sibling");
    // Links come in pairs: some lead out of the folder and some stay in, with absolute and with
    // relative targets, so it is the place a link ends at that decides and not how it is written.
    fs::create_symlink(t.path / "wallet.json", site / "link.json");
    fs::create_symlink(site / "about.html", site / "inner.html");
    fs::create_symlink("../../wallet.json", site / "rel-out.json");
    fs::create_symlink("../site-other", site / "dir-out");
    fs::create_symlink(site / "docs", site / "dir-in");
    fs::create_symlink("a/b.txt", site / "rel-in.txt");
    fs::create_symlink("nowhere", site / "ghost");
    put(site / "ghost.html", "not for a dangling link");
    put(site / "page.html", "page");
    ::mkfifo((site / "pipe.txt").c_str(), 0600);
  }
  http::Response get(std::string_view target) { return site_file_response(target, site, {"https://door.example"}); }
};

TEST_F(SiteFolder, Answers) {
  // Each 404 here carries the site's own 404.html, hence its html type whatever was asked for. The
  // query and fragment are cut before the path is resolved, so the dots behind ? or # have no
  // effect. Dots in the path are resolved after decoding and are fine as long as the result stays
  // inside, as in /a/%2E%2E/about.html. A name without a match is tried again with .html, which is
  // how /about and /docs/index are found.
  struct Case {
    std::string target;
    unsigned status;
    std::string body, type;
  } cases[] = {
      {"/", 200, "top", "text/html; charset=utf-8"},
      {"", 200, "top", "text/html; charset=utf-8"},
      {"/docs", 200, "docs", "text/html; charset=utf-8"},
      {"/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/about", 200, "about", "text/html; charset=utf-8"},
      {"/about.htm", 404, "missing", "text/html; charset=utf-8"},
      {"/my%20file.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/pic.png", 200, "png", "image/png"},
      {"/pic.PNG", 200, "PNG", "application/octet-stream"},
      {"/a/../about.html", 200, "about", "text/html; charset=utf-8"},
      {"/a/%2E%2E/about.html", 200, "about", "text/html; charset=utf-8"},
      {"/about.html?x=/../../wallet.json", 200, "about", "text/html; charset=utf-8"},
      {"/about.html#/../../wallet.json", 200, "about", "text/html; charset=utf-8"},
      {"/inner.html", 200, "about", "text/html; charset=utf-8"},
      {"//about.html", 200, "about", "text/html; charset=utf-8"},
      {"/rel-in.txt", 200, "b", "text/plain; charset=utf-8"},
      {"/dir-in/", 200, "docs", "text/html; charset=utf-8"},
      {"/page", 200, "page", "text/html; charset=utf-8"},
      {"/docs/index", 200, "docs", "text/html; charset=utf-8"},
      {"/a/b.txt/x", 404, "missing", "text/html; charset=utf-8"},
      // A dangling link is something: no "<name>.html" in its place.
      {"/ghost", 404, "missing", "text/html; charset=utf-8"},
      // Not a regular file, and never waited on.
      {"/pipe.txt", 404, "missing", "text/html; charset=utf-8"},
      // Everything below reaches outside the folder, and is answered like a missing file.
      {"/../sites.json", 404, "missing", "text/html; charset=utf-8"},
      {"/%2e%2e/%2e%2e/wallet.json", 404, "missing", "text/html; charset=utf-8"},
      {"/%2Fetc%2Fpasswd", 404, "missing", "text/html; charset=utf-8"},
      {"/link.json", 404, "missing", "text/html; charset=utf-8"},
      {"/rel-out.json", 404, "missing", "text/html; charset=utf-8"},
      {"/dir-out/x.txt", 404, "missing", "text/html; charset=utf-8"},
      {"/dir-out", 404, "missing", "text/html; charset=utf-8"},
      {"/a/..%2F..%2Fsites.json", 404, "missing", "text/html; charset=utf-8"},
      {"/%2E%2E%2Fsites.json", 404, "missing", "text/html; charset=utf-8"},
      {"/../site-other/x.txt", 404, "missing", "text/html; charset=utf-8"},
      {"/%00", 404, "missing", "text/html; charset=utf-8"},
      {"/about.html%00.png", 404, "missing", "text/html; charset=utf-8"},
      {"/a%0Ab", 404, "missing", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(body_of(r), c.body) << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << c.target;
  }
}

// A site's own .quorvel/ folder would stand beside the name server's page interface (its
// conversation script above all): no server serves it, however the path is spelt.
TEST_F(SiteFolder, NothingUnderQuorvelIsServed) {
  put(site / ".quorvel" / "talk.js", "alert(1)");
  // Only the exact folder name is closed; a longer name with the same beginning is served as
  // usual.
  put(site / ".quorvelish" / "a.txt", "fine");
  for (std::string target : {"/.quorvel/talk.js", "/%2equorvel/talk.js", "/%2Equorvel/talk.js?x", "//.quorvel/talk.js",
                             "/./.quorvel/talk.js", "/.%71uorvel/talk.js", "/.quorvel/", "/.quorvel"}) {
    http::Response r = get(target);
    EXPECT_EQ(r.status, 404u) << target;
    // Looks for the script's text as well as the status, so a 404 that still carried the file
    // would fail.
    EXPECT_EQ(body_of(r).find("alert"), std::string::npos) << target;
  }
  EXPECT_EQ(body_of(get("/.quorvelish/a.txt")), "fine");
}

TEST_F(SiteFolder, HeadersInOrderAndPolicyOnHtmlOnly) {
  // The target ends in .js, but the type and the policy follow the 404.html that is sent in its
  // place.
  auto page = get("/nothing-here.js");
  ASSERT_EQ(page.status, 404);
  ASSERT_EQ(page.headers.size(), 3u);
  EXPECT_EQ(page.headers[0].first, "Content-Type");
  EXPECT_EQ(page.headers[1].first, "Cache-Control");
  EXPECT_EQ(page.headers[2].first, "Content-Security-Policy-Report-Only");
  EXPECT_NE(page.headers[2].second.find(" https://door.example; report-uri /.quorvel/csp"), std::string::npos);
  // An image gets just the type and cache headers, without the policy.
  EXPECT_EQ(get("/pic.png").headers.size(), 2u);
}

TEST_F(SiteFolder, NoFallbackPageGivesPlainNotFound) {
  fs::remove(site / "404.html");
  auto r = get("/../sites.json");
  EXPECT_EQ(r.status, 404);
  // With no 404.html left, the answer is a fixed text with no headers. A site folder that does not
  // exist gives the same text, so the two cases look alike from outside.
  EXPECT_EQ(r.body, "not found");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(site_file_response("/", t.path / "absent", {}).body, "not found");
}

TEST_F(SiteFolder, FilesGoOutAsOpenFiles) {
  put(site / "big.bin", std::string(300 * 1024, 'x'));
  auto r = get("/big.bin");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.open_file);
  EXPECT_EQ(r.open_file.size(), 300u * 1024);
  // The content stays behind the descriptor and body is empty, so code that sends a response has
  // to look at open_file first, as body_of does.
  EXPECT_TRUE(r.body.empty());
}

TEST_F(SiteFolder, AnOpenedFolderServesItsSiteUntilTheStoreChanges) {
  auto opened = ServedFolder::open(site, {"https://door.example"});
  EXPECT_TRUE(opened->has_index());
  EXPECT_FALSE(opened->kept());
  EXPECT_TRUE(opened->fresh());
  // The manifest is read once, when the folder is opened.
  put(site / "quorvel.json", R"({"connect":["https://later.example"]})");
  EXPECT_EQ(header(site_file_response("/", *opened), "Content-Security-Policy-Report-Only").find("later.example"),
            std::string::npos);
  // A new version of the site put in place: the old handle still reads the old folder,
  // and is told to be opened again.
  fs::rename(site, t.path / "sites" / "old");
  // The rename moved the whole folder away, so this creates a new one at the old path.
  put(site / "index.html", "new");
  EXPECT_EQ(body_of(site_file_response("/", *opened)), "top");
  // Called after the new folder is in place. From here the old handle reports itself as not fresh,
  // and it is up to its holder to open the folder again.
  site_folders_changed();
  EXPECT_FALSE(opened->fresh());
  ServedFolderCache cache;
  EXPECT_EQ(body_of(site_file_response("/", *cache.get(site, {}))), "new");
  fs::remove_all(site);
  site_folders_changed();
  // The cache gave out the previous folder a moment ago, yet after the notice it opens the path
  // again. For a missing folder it still returns a usable handle, one without an index, and not
  // null.
  auto gone = cache.get(site, {});
  EXPECT_FALSE(gone->has_index());
  EXPECT_EQ(site_file_response("/", *gone).body, "not found");
}

}  // namespace
}  // namespace quorvel
