/*
 * Checks the rules that turn a request's host, peer address and headers into decisions: which site
 * or cid a host names, whether the peer is this computer, which links may be answered with, and
 * whether a request may make the application fetch. Most tests are tables of input and expected
 * result, with cases on both sides of each limit. The host functions build on one another, since a
 * host is normalised before a name is read from it. The port of the name server matters in the
 * later tests, both for building addresses and for recognising own pages.
 */
#include "main/sites/names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "main/sites/sites.h"

namespace quorvel {
namespace {

const std::string kCid59 = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";

// Builds a text of exactly n characters that fits the cid alphabet. n must be at least 1, because
// n - 1 is unsigned.
std::string cid_of(std::size_t n) { return "b" + std::string(n - 1, 'a'); }

TEST(Names, NormalizeHost) {
  // A port is cut only when nothing but digits, or nothing at all, follows the last colon:
  // x.localhost: loses its colon while x.localhost:80a stays whole. Only the last part goes, so
  // a:b:80 becomes a:b, and the brackets of an IPv6 address stay. Surrounding white space goes as
  // well, including the no-break space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Foo.Localhost:8800", "foo.localhost"},
      {"x.localhost:", "x.localhost"},
      {"x.localhost:80a", "x.localhost:80a"},
      {"  FOO.localhost:8800 \t", "foo.localhost"},
      {"\u00a0a.localhost", "a.localhost"},
      {"a:b:80", "a:b"},
      {"[::1]:8800", "[::1]"},
      {"ÉTÉ.localhost", "ÉtÉ.localhost"},  // only ASCII letters change case
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
}

TEST(Names, SiteNameRule) {
  // A name has 1 to 32 characters from lowercase letters, digits and hyphens, with no hyphen at
  // either end.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},          {"abc-def", true}, {"0", true},         {std::string(32, 'x'), true},
      {"", false},          {"-a", false},     {"a-", false},       {std::string(33, 'x'), false},
      {"Abc", false},       {"a.b", false},    {"a_b", false},      {"été", false},
      {"a b", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_site_name(name), ok) << name;
}

TEST(Names, SiteNameFromHost) {
  const std::string n32(32, 'n'), n33(33, 'n');
  // Labels reading zel between the name and localhost are skipped, even when repeated, but zel is
  // itself a valid name when nothing stands before it. After that the name must pass the site name
  // rule, so a second real label, an empty one or a trailing dot gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"foo.localhost", "foo"},
      {"  FOO.localhost:8800 ", "foo"},
      {"DEMO.zel.localhost:8800", "demo"},
      {"foo.zel.localhost", "foo"},
      {"a.zel.zel.localhost", "a"},
      {"foo.ZEL.Localhost", "foo"},
      {"zel.localhost", "zel"},
      {"zel.zel.localhost", "zel"},
      {n32 + ".localhost", n32},
      {n33 + ".localhost", std::nullopt},
      {"a.b.localhost", std::nullopt},
      {"localhost", std::nullopt},
      {".localhost", std::nullopt},
      {".zel.localhost", std::nullopt},
      {"-foo.localhost", std::nullopt},
      {"foo-.localhost", std::nullopt},
      {"foo.localhost:80a", std::nullopt},
      {"foo.localhost.", std::nullopt},
      {"foo_bar.localhost", std::nullopt},
      {"evil.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(site_name_from_host(host), name) << host;
}

TEST(Names, CidRuleAndCidHosts) {
  // A cid starts with a lowercase b and is 50 to 100 characters long. As a host label it may have
  // at most 63, the DNS limit, so lengths 64 and 100 are cids but not labels. The digits 1 and 8
  // and capital letters are outside the base32 alphabet used here.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      // text, is_cid, is_cid_label
      {kCid59, true, true},
      {cid_of(50), true, true},
      {cid_of(63), true, true},
      {cid_of(64), true, false},
      {cid_of(100), true, false},
      {cid_of(49), false, false},
      {cid_of(101), false, false},
      {"B" + std::string(58, 'a'), false, false},
      {"c" + std::string(58, 'a'), false, false},
      {cid_of(58) + "1", false, false},
      {cid_of(58) + "8", false, false},
      {cid_of(58) + "A", false, false},
      {"", false, false},
  };
  for (const auto& [text, cid, label] : cases) {
    EXPECT_EQ(is_cid(text), cid) << text;
    EXPECT_EQ(is_cid_label(text), label) << text;
    EXPECT_EQ(cid_from_host(text + ".localhost").has_value(), label) << text;
  }
  EXPECT_EQ(cid_from_host(kCid59 + ".localhost"), kCid59);
  // Unlike a site name, a cid must stand directly before localhost.
  EXPECT_EQ(cid_from_host(kCid59 + ".zel.localhost"), std::nullopt);
  EXPECT_EQ(cid_from_host(kCid59), std::nullopt);
  // A CID label is too long for a site name, so the host names nothing at all.
  EXPECT_EQ(site_name_from_host(kCid59 + ".zel.localhost"), std::nullopt);
}

// A socket address from text, as a listener would report the peer.
struct Peer {
  // Large enough and suitably aligned for both address families, and zeroed, so the fields that
  // are not set below hold 0.
  sockaddr_storage storage{};
  explicit Peer(const std::string& text) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only when the text fits the family, so IPv4 is tried first and anything
    // else must be IPv6. The family is set by hand because inet_pton fills in just the address.
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
      in6->sin6_family = AF_INET6;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

TEST(Names, FromThisComputer) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},        {"127.0.0.5", true},        {"127.255.255.254", true},
      {"126.255.255.255", false}, {"128.0.0.1", false},       {"10.0.0.1", false},
      {"0.0.0.0", false},         {"::1", true},              {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true}, {"::ffff:10.0.0.1", false}, {"::2", false},
      {"::", false},              {"::127.0.0.1", false},     {"fe80::1", false},
      {"0:0:0:0:0:1:0:1", false}, {"::ffff:0:127.0.0.1", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(from_this_computer(Peer(text).get()), local) << text;

  // A null address, an empty span and a Unix socket all count as not local instead of failing.
  EXPECT_FALSE(from_this_computer(static_cast<const sockaddr*>(nullptr)));
  EXPECT_FALSE(from_this_computer(std::span<const std::uint8_t>{}));
  sockaddr_un unix_peer{};
  unix_peer.sun_family = AF_UNIX;
  EXPECT_FALSE(from_this_computer(reinterpret_cast<const sockaddr*>(&unix_peer)));
  const std::uint8_t bytes[4] = {127, 0, 0, 9};
  EXPECT_TRUE(from_this_computer(std::span(bytes)));
}

TEST(Names, SiteBaseUrl) {
  // Port 80 is left out because it is the default for http, and a port that is not set yet counts
  // as 8800.
  const std::vector<std::tuple<std::string, std::optional<std::uint16_t>, std::string>> cases = {
      {"abc", 80, "http://abc.localhost"},
      {"abc", 8800, "http://abc.localhost:8800"},
      {"abc", std::nullopt, "http://abc.localhost:8800"},
      {"tolm.quorvel", 80, "http://tolm.quorvel.localhost"},
      {kCid59, 8800, "http://" + kCid59 + ".localhost:8800"},
  };
  for (const auto& [name, port, url] : cases) EXPECT_EQ(site_base_url(name, port), url);
}

TEST(Names, NamePortIsSetOnce) {
  Sites sites;
  EXPECT_EQ(sites.name_port(), std::nullopt);
  // 0 is refused and does not use up the single chance, so 80 can still be set. The later 8800 is
  // refused and leaves 80 in place.
  EXPECT_FALSE(sites.set_name_port(0));
  EXPECT_TRUE(sites.set_name_port(80));
  EXPECT_FALSE(sites.set_name_port(8800));
  EXPECT_EQ(sites.name_port(), 80);
}

TEST(Names, AnswerLinks) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/page?x=1", true},
      {"http://localhost/", true},
      {"http://localhost:8800/x", true},
      {"http://localhost", true},
      {"http://127.0.0.1:9000/", true},
      {"http://localhost.evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"http://127.0.0.1evil/", false},
      {"http://LOCALHOST/", false},
      {"http://example.org/", false},
      {"ftp://localhost/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\r\nSet-Cookie: x=1", false},
      {"https://example.org/\t", false},
      {"https://exämple.org/", false},
      {"https://example.org/\x7f", false},
      {"", false},
  };
  for (const auto& [go, ok] : cases) EXPECT_EQ(is_answer_link(go), ok) << go;
}

TEST(Names, WhoMayMakeTheApplicationFetch) {
  using O = std::optional<std::string_view>;
  struct Case {
    O dest, site, origin, referer;
    bool may;
  };
  const O none;
  const std::vector<Case> cases = {
      {none, none, none, none, true},  // no Fetch metadata: a program, an older browser
      {"document", "cross-site", none, none, true},
      {" Document ", "cross-site", "https://evil.example", none, true},
      {"iframe", "cross-site", none, none, false},  // a frame on a page elsewhere
      {"iframe", "cross-site", none, "https://evil.example/page", false},
      {"iframe", none, none, none, false},
      {"image", "cross-site", none, "http://evil.example:8800/", false},
      {"script", "cross-site", "http://evil.localhost.example:8800", none, false},
      {"iframe", "cross-site", none, "http://blog.localhost:8800/a", true},  // one own site embedding another
      {"image", "cross-site", "http://Blog.LOCALHOST:8800", none, true},
      {"iframe", "cross-site", none, "http://blog.localhost/a", false},  // another port: not the name server
      {"iframe", "cross-site", none, "http://blog.localhost:9000/a", false},
      {"iframe", "cross-site", none, "https://blog.localhost:8800/", false},
      {"iframe", "cross-site", "null", "http://blog.localhost:8800/", true},
      {"iframe", "cross-site", "http://evil.example", "http://blog.localhost:8800/", false},  // the Origin decides
      {"iframe", "cross-site", none, "http://localhost:8800/", false},
      {"iframe", "cross-site", none, "http://x@evil.example/.localhost:8800", false},
      {"iframe", "same-origin", none, none, true},
      {"image", "same-site", none, none, true},
      {"empty", "none", none, none, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_fetch_for({c.dest, c.site, c.origin, c.referer}, 8800), c.may)
        << c.dest.value_or("-") << " " << c.site.value_or("-") << " " << c.origin.value_or("-") << " "
        << c.referer.value_or("-");
  }
  // With the name server on port 80, an origin without a port matches, since http leaves the
  // default port out.
  EXPECT_TRUE(may_fetch_for({"iframe", "cross-site", "http://blog.localhost", none}, 80));
}

}  // namespace
}  // namespace quorvel
