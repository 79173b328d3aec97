#include "names.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::string cid_of(std::size_t n) {
  std::string s = "b";
  while (s.size() < n) s += "afybeig2345";
  s.resize(n);
  return s;
}

TEST(Names, CidRule) {
  struct Case {
    std::string text;
    bool cid, host;
  } cases[] = {
      {cid_of(49), false, false},
      {cid_of(50), true, true},
      {cid_of(63), true, true},
      {cid_of(64), true, false},
      {cid_of(100), true, false},
      {cid_of(101), false, false},
      {"c" + cid_of(59).substr(1), false, false},
      {cid_of(58) + "A", false, false},
      {cid_of(58) + "1", false, false},
      {cid_of(58) + "0", false, false},
      {cid_of(58) + "8", false, false},
      {cid_of(58) + "9", false, false},
      {cid_of(58) + "-", false, false},
      {cid_of(58) + "7", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cid(c.text), c.cid) << c.text;
    EXPECT_EQ(is_host_cid(c.text), c.host) << c.text;
  }
}

TEST(Names, SiteNameRule) {
  std::pair<std::string, bool> cases[] = {
      {"foo", true},     {"a", true},           {"zel", true},       {"a-b-9", true},
      {"", false},       {"-foo", false},       {"foo-", false},     {"-", false},
      {"Foo", false},    {"a.b", false},        {"a_b", false},      {"caf\xC3\xA9", false},
      {std::string(32, 'a'), true},             {std::string(33, 'a'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_site_name(text), ok) << text;
}

TEST(Names, SiteBaseUrlFollowsTheNamePort) {
  ASSERT_EQ(name_port.load(), 0);
  EXPECT_EQ(site_base_url("abc"), "http://abc.localhost:8800");
  name_port = 80;
  EXPECT_EQ(site_base_url("abc"), "http://abc.localhost");
  name_port = 8800;
  EXPECT_EQ(site_base_url("abc"), "http://abc.localhost:8800");
  name_port = 0;
}

}  // namespace
}  // namespace quorvel
