/*
 * Checks how names, site addresses, node addresses and program ids become local URLs.
 * percent_encode and node_rpc_url are called directly; the commands built on them go through run,
 * which sets up a new application state for each call. A node address first passes node_rpc_url,
 * then is percent-encoded into the node parameter, while a program id goes after the #. The two
 * kinds of bad input end differently: an unacceptable node address quietly becomes the local node,
 * but a bad name, site address or id is an error.
 */
#include "main/app/site_urls.h"


#include <cstdlib>

#include <gtest/gtest.h>

#include "app/fixture.h"
#include "main/sites/names.h"

namespace quorvel {
namespace {

const std::string kCid59 = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
// The default node's address as it appears inside a query: colons and slashes escaped.
const std::string kLocalNode = "http%3A%2F%2F127.0.0.1%3A8789";

// The command's text, or "error: <text>".
std::string run(const std::string& name, json args, std::optional<std::uint16_t> name_port = std::nullopt) {
  // A new fixture for each call, so a port set for one call can't show up in the next. Where none
  // is set, the expected addresses carry 8800.
  testing::Fixture f;
  if (name_port) f.state.sites.set_name_port(*name_port);
  Answer got = testing::run_command(f, name, std::move(args));
  // The prefix lets a table keep URLs and refusals in one column.
  if (got.is_error()) return "error: " + got.data;
  return got.value.get<std::string>();
}

// Letters, digits and - . _ ~ stay; every other byte becomes % and two capital hex digits. A space
// gives %20, not the plus of form_encode. The last row passes its length, because a zero byte
// would otherwise end the text.
TEST(SiteUrls, PercentEncode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8789", kLocalNode},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d?e=f&g#h", "a%20b%2Bc%2Fd%3Fe%3Df%26g%23h"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(SiteUrls, NodeRpcUrl) {
  const std::string local = "http://127.0.0.1:8789";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, local},
      {"http://127.0.0.1:8789/", local},
      {"  http://127.0.0.1:8789  ", local},
      {"https://node.example:8443/", "https://node.example:8443"},
      {"https://node.example///", "https://node.example"},
      {" https://Node-1.Example ", "https://Node-1.Example"},
      {"https://a", "https://a"},
      {"https://node.example/api", local},
      {"https://node.example?x=1", local},
      {"https://user@node.example", local},
      {"https://node example", local},
      {"http://node.example", local},
      {"http://127.0.0.1:8790", local},
      {"https://", local},
      {"https:", local},
      {"", local},
      {"https://" + std::string(191, 'a'), "https://" + std::string(191, 'a')},  // 199 bytes
      {"https://" + std::string(192, 'a'), local},                             // 200 bytes
  };
  for (const auto& [asked, url] : cases) {
    EXPECT_EQ(node_rpc_url(asked), url) << asked.value_or("(none)");
  }
}

TEST(SiteUrls, NameUrl) {
  // A name is lowercased and loses a ".zel" ending before it is checked. It may have up to 32
  // letters, digits and inner hyphens; any other dot or an underscore is refused. Spaces are
  // dropped in front but not at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo", "http://demo.localhost:8800/"},
      {"DEMO", "http://demo.localhost:8800/"},
      {"demo.zel", "http://demo.localhost:8800/"},
      {" demo", "http://demo.localhost:8800/"},  // the host rule trims the front
      {std::string(32, 'a'), "http://" + std::string(32, 'a') + ".localhost:8800/"},
      {"-demo", "error: not a name"},
      {"demo-", "error: not a name"},
      {std::string(33, 'a'), "error: not a name"},
      {"de_mo", "error: not a name"},
      {"a.b", "error: not a name"},
      {"", "error: not a name"},
      {"demo ", "error: not a name"},
  };
  for (const auto& [name, out] : cases) EXPECT_EQ(run("name_url", {{"name", name}}), out) << name;
}

TEST(SiteUrls, AddressUrl) {
  // The address becomes one host label, and a DNS label holds at most 63 characters: "b" and 62
  // more pass, "b" and 63 more don't. Unlike a name, it is neither lowercased nor trimmed, so
  // capitals and a leading space are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kCid59, "http://" + kCid59 + ".localhost:8800/"},
      {"b" + std::string(62, 'a'), "http://b" + std::string(62, 'a') + ".localhost:8800/"},
      {"b" + std::string(63, 'a'), "error: bad site address"},
      {"b" + std::string(99, 'a'), "error: bad site address"},
      {"BAFYBEIGDYRZT5SFP7UDM7HU76UH7Y26NF3EFUYLQABF3OCLGTQY55FBZDI", "error: bad site address"},
      {" " + kCid59, "error: bad site address"},
      {"", "error: bad site address"},
  };
  for (const auto& [cid, out] : cases) EXPECT_EQ(run("address_url", {{"cid", cid}}), out) << cid;
}

TEST(SiteUrls, SiteUrl) {
  const std::string base = "http://brackenmoor.localhost:8800/?node=";
  EXPECT_EQ(run("site_url", json::object()), base + kLocalNode);
  EXPECT_EQ(run("site_url", {{"node", nullptr}}), base + kLocalNode);
  // The trailing slash goes before the encoding, so no %2F is left at the end.
  EXPECT_EQ(run("site_url", {{"node", "https://node.example:8443/"}}), base + "https%3A%2F%2Fnode.example%3A8443");
  // Plain http to another host gives the local node, with no error to show for it. Only a value of
  // the wrong type, as in the next check, is reported.
  EXPECT_EQ(run("site_url", {{"node", "http://evil.example"}}), base + kLocalNode);
  EXPECT_EQ(run("site_url", {{"node", 5}}),
            "error: invalid args `node` for command `site_url`: invalid type: integer `5`, expected a string");
}

TEST(SiteUrls, TolmUrl) {
  const std::string base = "http://tolm.quorvel.localhost:8800/?node=" + kLocalNode;
  const std::string bad = "error: That isn't a program's address.";
  // An id is trimmed, loses one "0x" in either case, is lowercased, and must then have 8 to 64 hex
  // digits. The count comes after the prefix is dropped: "0x" and 64 digits pass, 65 digits alone
  // don't, and "abcdef0" is one digit short. If nothing is left, as with "0x" or only spaces, the
  // URL has no # part and it isn't an error.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), base},
      {{{"id", nullptr}}, base},
      {{{"id", "0XABCDEF01"}}, base + "#abcdef01"},
      {{{"id", "  abcdef0123  "}}, base + "#abcdef0123"},
      {{{"id", std::string(64, 'f')}}, base + "#" + std::string(64, 'f')},
      {{{"id", "0x" + std::string(64, 'F')}}, base + "#" + std::string(64, 'f')},
      {{{"id", "0x"}}, base},
      {{{"id", "   "}}, base},
      {{{"id", "abcdef0"}}, bad},
      {{{"id", std::string(65, 'a')}}, bad},
      {{{"id", "abcdefg1"}}, bad},
      {{{"id", "0x0xabcdef01"}}, bad},  // only one "0x" is dropped
      {{{"id", "abcd ef01"}}, bad},
  };
  for (const auto& [args, out] : cases) EXPECT_EQ(run("tolm_url", args), out) << args.dump();
  // With both given, the node's query comes before the #, since anything after that would be part
  // of the fragment.
  EXPECT_EQ(run("tolm_url", {{"node", "https://n.example"}, {"id", "12345678"}}),
            "http://tolm.quorvel.localhost:8800/?node=https%3A%2F%2Fn.example#12345678");
}

TEST(SiteUrls, TheNameServersPortIsInTheAddresses) {
  // 80 is the default port of http, so it is left out; any other port is written.
  EXPECT_EQ(run("name_url", {{"name", "demo"}}, 80), "http://demo.localhost/");
  EXPECT_EQ(run("address_url", {{"cid", kCid59}}, 80), "http://" + kCid59 + ".localhost/");
  EXPECT_EQ(run("site_url", json::object(), 80), "http://brackenmoor.localhost/?node=" + kLocalNode);
  EXPECT_EQ(run("tolm_url", {{"id", "12345678"}}, 80), "http://tolm.quorvel.localhost/?node=" + kLocalNode + "#12345678");
  EXPECT_EQ(run("name_url", {{"name", "demo"}}, 8123), "http://demo.localhost:8123/");
}

// Covers much of the same ground as the NodeRpcUrl table above and adds two cases: spaces are
// trimmed before the slashes, so "// " at the end disappears whole, and a host with bytes outside
// ASCII falls back to the local node.
TEST(NodeRpcUrl, Table) {
  struct Case {
    std::optional<std::string> asked;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:8789"},
      {"http://127.0.0.1:8789/", "http://127.0.0.1:8789"},
      {"  http://127.0.0.1:8789  ", "http://127.0.0.1:8789"},
      {"https://node.example:8443/", "https://node.example:8443"},
      {" https://node.example// ", "https://node.example"},
      {"https://a", "https://a"},
      {"https://node.example/path", "http://127.0.0.1:8789"},
      {"https://node.example?x=1", "http://127.0.0.1:8789"},
      {"https://user@node.example", "http://127.0.0.1:8789"},
      {"https://no de.example", "http://127.0.0.1:8789"},
      {"http://node.example", "http://127.0.0.1:8789"},
      {"https://", "http://127.0.0.1:8789"},
      {"https://" + std::string(191, 'a'), "https://" + std::string(191, 'a')},
      {"https://" + std::string(192, 'a'), "http://127.0.0.1:8789"},
      {"https://n\xc3\xa9.example", "http://127.0.0.1:8789"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_rpc_url(c.asked), c.want) << c.asked.value_or("(none)");
}

}  // namespace
}  // namespace quorvel
