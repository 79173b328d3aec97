/*
 * Checks which peer addresses are accepted, what the built-in lists hold, and how both come
 * together in the text given to the node. peer_lines collects the peers of a text into a vector,
 * and load_bootnodes joins the built-in ones and those of added-peers.txt with commas.
 */
#include "main/node/peers.h"

#include <fstream>

#include <gtest/gtest.h>

#include "main/settings/lists.h"
#include "shell/fake_shell.h"

namespace quorvel {
namespace {

const std::string kId = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";  // 52 characters

// The rows sit on both sides of each limit: ports 1 and 65535 pass while 0 and 65536 don't, and
// ids of 46 and 64 characters pass while 45 and 65 don't. A hyphen is fine in a host name but not
// in an id.
TEST(PeerAddress, Table) {
  // Two rows cut the id by position: the first 51 characters plus a hyphen are 52 again, so only
  // the hyphen can be the reason for refusing it.
  ASSERT_EQ(kId.size(), 52u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"/dns4/seed.node.example/tcp/17999/p2p/" + kId, true},
      {"/ip4/192.0.2.7/tcp/17999/p2p/" + kId, true},
      {"/ip6/::1/tcp/18000/p2p/" + kId, true},
      {"/dns/a-b.example/tcp/+65535/p2p/" + kId, true},
      {"/ip4/192.0.2.7/tcp/1/p2p/" + std::string(46, 'a'), true},
      {"/ip4/192.0.2.7/tcp/1/p2p/" + std::string(64, 'Z'), true},
      {"/dns4/seed.node.example/tcp/0/p2p/" + kId, false},
      {"/dns4/seed.node.example/tcp/65536/p2p/" + kId, false},
      {"/dns4/seed.node.example/tcp/-1/p2p/" + kId, false},
      {"/dns4/seed.node.example/tcp//p2p/" + kId, false},
      {"/dns4/seed.node.example/udp/17999/p2p/" + kId, false},
      {"/dns4/seed.node.example/tcp/17999/p2p/" + kId + "/", false},
      {"/dns4/seed.node.example/tcp/17999/p2p/" + kId.substr(0, 45), false},
      {"/ip4/192.0.2.7/tcp/1/p2p/" + std::string(65, 'a'), false},
      {"/dns4/seed_node.example/tcp/17999/p2p/" + kId, false},
      {"/dns4//tcp/17999/p2p/" + kId, false},
      {"/ip9/192.0.2.7/tcp/17999/p2p/" + kId, false},
      {"ip4/192.0.2.7/tcp/17999/p2p/" + kId, false},
      {"/ip4/192.0.2.7/tcp/17999/ipfs/" + kId, false},
      {"/ip4/192.0.2.7/tcp/17999/p2p/" + kId.substr(0, 51) + "-", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_peer_multiaddr(c.text), c.ok) << c.text;
}

TEST(BuiltInLists, PeersAndDoorsHaveTheirForm) {
  const std::string& peers = builtin_peers_text();
  ASSERT_FALSE(peers.empty());
  EXPECT_EQ(peers.back(), '\n');
  EXPECT_EQ(std::count(peers.begin(), peers.end(), '\n'), 22);
  std::vector<std::string> kept;
  peer_lines(peers, kept);
  EXPECT_EQ(kept.size(), 17u);
  EXPECT_EQ(list_lines(peers).size(), 17u);  // every line that isn't a comment is a peer
  for (const std::string& p : kept) {
    // Documentation-range placeholders, never a real host.
    bool placeholder = p.starts_with("/ip4/192.0.2.") || p.starts_with("/ip4/198.51.100.") ||
                       p.starts_with("/ip4/203.0.113.");
    EXPECT_TRUE(placeholder) << p;
  }
  const std::string& doors = doors_text();
  EXPECT_EQ(std::count(doors.begin(), doors.end(), '\n'), 5);
  EXPECT_TRUE(doors.starts_with("# Doors this app reads sites from and gives sites to: public nodes running a site store\n"));
  std::vector<std::string> list = default_doors();
  ASSERT_EQ(list.size(), 3u);
  // ".example" is 8 characters long, so the size test asks for a name in front of it.
  for (const std::string& d : list) EXPECT_TRUE(d.size() > 8 && d.ends_with(".example")) << d;
}

TEST(LoadBootnodes, BuiltInFirstThenTheFileEachOnce) {
  testing::TempDir dir;
  std::vector<std::string> builtin;
  peer_lines(builtin_peers_text(), builtin);
  std::string joined_builtin;
  for (const auto& p : builtin) joined_builtin += (joined_builtin.empty() ? "" : ",") + p;
  EXPECT_EQ(load_bootnodes(dir.path), joined_builtin);  // no file

  std::string a = "/dns4/a.example/tcp/17999/p2p/" + kId, b = "/ip4/192.0.2.200/tcp/18000/p2p/" + kId;
  {
    std::ofstream out(dir.path / "added-peers.txt", std::ios::binary);
    // Only two new peers may come out of this: the built-in one and the second copy of a are
    // duplicates, the spaces and CR around a are trimmed, and b counts for its last line, which
    // has no line feed, not for the commented one.
    out << "# a comment\n\n" << builtin[3] << "\n  " << a << "  \r\n" << a << "\nnot a peer\n#" << b << "\n" << b;
  }
  EXPECT_EQ(load_bootnodes(dir.path), joined_builtin + "," + a + "," + b);

  {
    // Not UTF-8: the file counts as empty.
    std::ofstream out(dir.path / "added-peers.txt", std::ios::binary);
    // The first line is a good peer, but one bad byte drops the whole file, not just its own line.
    out << a << "\n\xff\xfe\n";
  }
  EXPECT_EQ(load_bootnodes(dir.path), joined_builtin);
}

}  // namespace
}  // namespace quorvel
