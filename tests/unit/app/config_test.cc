/*
 * Pins down the content security policy, the bundled assets and the window and scheme settings in
 * config. The policy is one string, so split takes it apart twice, at "; " into directives and at
 * spaces into sources, and the tests then rely on the order of both. sha256_source rebuilds the
 * policy entry for a script from the page's own bytes, which ties an edit of an inline script to
 * an edit of the policy. served_policy is compared with the fixed policy first, then checked for
 * what a moved node and extra origins change.
 */
#include "main/app/config.h"


#include <gtest/gtest.h>

#include "main/base/text.h"
#include <openssl/sha.h>

#include "main/app/bridge.h"

namespace quorvel {
namespace {

// The text after the last separator is pushed too, so n separators give n + 1 pieces and an empty
// text gives one empty piece. sep must not be empty: find would match at the same place forever.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + sep.size()) out.push_back(s.substr(at, next - at));
  out.push_back(s.substr(at));
  return out;
}

// The single quotes belong to the source as a policy writes it. The digest is raw bytes and may
// hold zeros, so its length is passed along instead of being read up to a terminator.
std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest)) + "'";
}

TEST(Config, SecurityPolicyDirectivesInOrder) {
  auto directives = split(config::kSecurityPolicy, "; ");
  ASSERT_EQ(directives.size(), 5u);
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_TRUE(directives[1].starts_with("connect-src 'self' http://127.0.0.1:8789 http://*.localhost:* https: https://"));
  EXPECT_NE(directives[1].find(" ipc: http://ipc.localhost"), std::string::npos);
  EXPECT_EQ(split(directives[1], " ").size(), 11u);  // the directive, 10 sources
  EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[3], "img-src 'self' data:");
  auto scripts = split(directives[4], " ");
  // The four sources after 'self' are counted but not compared; the next test looks for the page
  // scripts' hashes.
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_EQ(scripts[0], "script-src");
  EXPECT_EQ(scripts[1], "'self'");
}

TEST(Config, EveryInlineScriptOfEveryPageIsCoveredByAHash) {
  std::string policy = config::kSecurityPolicy;
  for (const char* page : {"/index.html", "/ask.html"}) {
    auto html = config::asset_bytes(page);
    ASSERT_TRUE(html) << page;
    // A plain scan: the page's one script is the whole main window, too long for a
    // backtracking regex's recursion.
    int count = 0;
    for (size_t at = html->find("<script"); at != std::string::npos; at = html->find("<script", at)) {
      size_t open = html->find('>', at);
      size_t close = html->find("</script>", open);
      ASSERT_NE(close, std::string::npos) << page << " script " << count;
      // Only these two exact tags pass, so a script with a src or another attribute fails here
      // instead of being hashed as if it were inline.
      std::string tag = html->substr(at, open + 1 - at);
      ASSERT_TRUE(tag == "<script>" || tag == "<script type=\"module\">") << tag;
      // A browser hashes every byte between the tags, line breaks and indentation included, so the
      // text must not be trimmed before hashing.
      EXPECT_NE(policy.find(sha256_source(html->substr(open + 1, close - open - 1))), std::string::npos) << page << " script " << count;
      ++count;
      // Going on from the closing tag can't find the same script again: "</script>" has a slash
      // where "<script" has an s.
      at = close;
    }
    EXPECT_EQ(count, 3) << page;  // the shell's two, then the page's own
  }
}

TEST(Config, ServedPolicyFollowsTheNodeAndAddsOnlyPlainOrigins) {
  EXPECT_EQ(config::served_policy("http://127.0.0.1:8789", nullptr), config::kSecurityPolicy);
  // Of the four words in the second argument two are plain origins. A quoted keyword would loosen
  // the policy, and a semicolon would end the directive and begin another, so neither may get
  // through.
  std::string moved = config::served_policy("http://127.0.0.1:9123", "http://127.0.0.1:4000 'unsafe-eval' x;y http://[::1]:5");
  auto connect = split(split(moved, "; ")[1], " ");
  ASSERT_GE(connect.size(), 4u);
  EXPECT_EQ(connect[0], "connect-src");
  EXPECT_EQ(connect[1], "http://127.0.0.1:9123");
  EXPECT_EQ(connect[2], "http://127.0.0.1:4000");
  EXPECT_EQ(connect[3], "http://[::1]:5");
  EXPECT_EQ(moved.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(moved.find("x;y"), std::string::npos);
  EXPECT_EQ(split(moved, "; ").size(), 5u);
}

TEST(Config, ServedPolicyLetsANodeOnAPortOfItsOwnBeAnyLoopbackPort) {
  auto connect = split(split(config::served_policy("http://127.0.0.1:0", nullptr), "; ")[1], " ");
  ASSERT_GE(connect.size(), 2u);
  // Port 0 asks the system to pick a free port, so the real number can't be read from the address
  // and the source has to allow any port.
  EXPECT_EQ(connect[1], "http://127.0.0.1:*");
  for (const auto& source : connect) EXPECT_NE(source, "http://127.0.0.1:0");
}

TEST(Config, AssetsDecompressToTheirSizes) {
  ASSERT_EQ(config::assets().size(), 7u);  // the two pages, the client, and what loads on first use
  for (const auto& a : config::assets()) {
    auto bytes = config::asset_bytes(a.path);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(bytes->size(), a.size);
  }
  EXPECT_EQ(config::asset_bytes("/missing.html"), std::nullopt);
  // A path must match with its leading slash; nothing adds one.
  EXPECT_EQ(config::asset_bytes("index.html"), std::nullopt);
  EXPECT_EQ(config::asset_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(config::asset_type("/resolver.js"), "text/javascript; charset=utf-8");
}

TEST(Config, WindowsAndSchemes) {
  const auto& main = config::main_window();
  // The label is a C string, so its text is compared, not its pointer.
  EXPECT_STREQ(main.label, "main");
  EXPECT_EQ(main.width, 760);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_EQ(config::kDeepLinkSchemes[0], "web+zel");
  EXPECT_EQ(config::kDeepLinkSchemes[1], "tolm");
}

}  // namespace
}  // namespace quorvel
