/*
 * Runs real servers on loopback ports and checks which port a name gets, what is served there and
 * which stored sites survive. serve_site picks a port, starts serving the cid's folder and records
 * the choice in sites.json; the tests look at the result through load_sites and through a plain
 * HTTP request. Servers belong to a Sites object while records stay in the folder, so a fresh
 * Sites over the same folder acts as a later run. Each test has its own port range, so none meets
 * a port held by another.
 */
#include "main/sites/sites.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/fake_shell.h"
#include "sites/site_fixtures.h"
#include "main/sites/site_store.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using namespace quorvel::testing;

// Holds a port the way another program would.
struct Squatter {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit Squatter(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~Squatter() { ::close(fd); }
  // This initialiser runs before the constructor's body, so it doesn't undo the result stored
  // there.
  bool ok = false;
};

// The body of GET <target> from 127.0.0.1:<port>.
std::string fetch(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  // "Connection: close" asks the server to hang up after its answer, which is what ends the recv
  // loop below; on a connection kept open it would wait.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = got.find("\r\n\r\n");
  // An answer without a blank line is returned whole, so the failed comparison shows it.
  return end == std::string::npos ? got : got.substr(end + 4);
}

// Order matters here: dir is built from t, and sites, declared last, is destroyed first, before
// the folder it serves.
struct SiteServers : ::testing::Test {
  TempDir t;
  fs::path dir = t.path / "sites";
  Sites sites;
  void use_ports(std::uint16_t first, std::uint16_t last) {
    sites.first_port = first;
    sites.last_port = last;
  }
  void site(const std::string& cid, const std::string& text) { put(dir / cid / "index.html", text); }
};

TEST_F(SiteServers, PortsByOrderRecordAndRestart) {
  use_ports(21101, 21110);
  site(kA, "A");
  site(kB, "B");
  EXPECT_EQ(serve_site(dir, sites, "one", kA).value(), 21101);
  EXPECT_EQ(serve_site(dir, sites, "two", kB).value(), 21102);
  EXPECT_EQ(load_sites(dir), (SiteMap{{"one", {21101, kA}}, {"two", {21102, kB}}}));
  EXPECT_EQ(fetch(21101, "/"), "A");
  EXPECT_EQ(fetch(21102, "/"), "B");
  auto dirs = served_dirs(sites);
  // The order of served_dirs isn't part of what is checked.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<fs::path>{dir / kA, dir / kB}));

  // A later run (a fresh Sites) finds a name's recorded port even with lower ports free.
  write_sites(dir, {{"three", {21108, kA}}}).ok();
  // The first Sites still holds 21101 and 21102, so the lowest free port would be 21103; getting
  // 21108 shows that the record decides.
  Sites later;
  later.first_port = 21101;
  later.last_port = 21110;
  EXPECT_EQ(serve_site(dir, later, "three", kA).value(), 21108);
}

TEST_F(SiteServers, RecordedPortHeldElsewhereFallsBackToLowestFree) {
  use_ports(21201, 21210);
  site(kA, "A");
  Squatter held(21205), low(21201);
  ASSERT_TRUE(held.ok && low.ok);
  // 21202 is recorded for another name, so it is skipped though it is free.
  ASSERT_TRUE(write_sites(dir, {{"me", {21205, kA}}, {"other", {21202, kB}}}).ok());
  // The recorded 21205 is held, 21201 is held and 21202 belongs to "other", which leaves 21203.
  // The record then moves to the new port.
  EXPECT_EQ(serve_site(dir, sites, "me", kA).value(), 21203);
  EXPECT_EQ(load_sites(dir).at("me"), (SiteEntry{21203, kA}));
}

TEST_F(SiteServers, ReopeningKeepsThePortAndServesTheNewSite) {
  use_ports(21301, 21310);
  site(kA, "A");
  site(kB, "B");
  EXPECT_EQ(serve_site(dir, sites, "n", kA).value(), 21301);
  EXPECT_EQ(fetch(21301, "/"), "A");
  // The name's own running server must not count as a port taken by someone else.
  EXPECT_EQ(serve_site(dir, sites, "n", kB).value(), 21301);
  EXPECT_EQ(fetch(21301, "/"), "B");
  EXPECT_FALSE(fs::exists(dir / kA)) << "the old site, wanted by nothing, is removed";
  EXPECT_EQ(load_sites(dir), (SiteMap{{"n", {21301, kB}}}));
}

TEST_F(SiteServers, OldSiteIsKeptWhileAnythingWantsIt) {
  use_ports(21401, 21420);
  // Each case arranges one possible reason to keep kA before "n" moves on to kB. A helping entry
  // set to false is no reason, but a helping list that can't be parsed is: with the list unknown,
  // nothing is deleted.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool kept;
  } cases[] = {
      {"nothing", [] {}, false},
      {"another name", [&] { write_sites(dir, {{"n", {0, kA}}, {"m", {0, kA}}}).ok(); }, true},
      {"helped", [&] { write_helping(dir, {{kA, true}}).ok(); }, true},
      {"helping false", [&] { write_helping(dir, {{kA, false}}).ok(); }, false},
      {"stored by address", [&] { write_addresses(dir, {kA}).ok(); }, true},
      {"unreadable helping list", [&] { put(dir / "helping.json", "{bad"); }, true},
  };
  for (const auto& c : cases) {
    // The cases share dir, so a list left by one would keep kA in the next.
    fs::remove_all(dir);
    Sites fresh;
    fresh.first_port = 21401;
    fresh.last_port = 21420;
    site(kA, "A");
    site(kB, "B");
    put(dir / (kA + ".car"), "car");
    write_sites(dir, {{"n", {0, kA}}}).ok();
    c.arrange();
    std::string name = "n";
    ASSERT_TRUE(serve_site(dir, fresh, name, kB).ok()) << c.what;
    EXPECT_EQ(fs::exists(dir / kA), c.kept) << c.what;
    // The archive shares the fate of the unpacked folder.
    EXPECT_EQ(fs::exists(dir / (kA + ".car")), c.kept) << c.what;
  }
}

TEST_F(SiteServers, NoFreePortChangesNothing) {
  use_ports(21501, 21502);
  site(kA, "A");
  Squatter a(21501), b(21502);
  ASSERT_TRUE(a.ok && b.ok);
  auto r = serve_site(dir, sites, "n", kA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No free port for the site.");
  // Failure leaves neither a server nor a record behind.
  EXPECT_TRUE(sites.servers.empty());
  EXPECT_FALSE(fs::exists(dir / "sites.json"));
}

TEST_F(SiteServers, OldSiteSurvivesWhenTheNewOneGetsNoPort) {
  // With a range of one port, held below, there is nothing to fall back to. The old site may be
  // removed only once the new one has a port, or this failure would leave the name with no site.
  use_ports(21601, 21601);
  site(kA, "A");
  site(kB, "B");
  write_sites(dir, {{"n", {21601, kA}}}).ok();
  Squatter held(21601);
  ASSERT_TRUE(held.ok);
  EXPECT_FALSE(serve_site(dir, sites, "n", kB).ok());
  EXPECT_TRUE(fs::exists(dir / kA / "index.html"));
  EXPECT_EQ(load_sites(dir), (SiteMap{{"n", {21601, kA}}}));
}

TEST_F(SiteServers, AFailedRecordIsReported) {
  use_ports(21701, 21702);
  site(kA, "A");
  fs::create_directories(dir / "sites.json.part" / "x");  // the temporary file can't be made
  // An error here doesn't mean the site is down: the server stays up on 21701 although its record
  // couldn't be written.
  auto r = serve_site(dir, sites, "n", kA);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(fetch(21701, "/"), "A") << "the site is served all the same";
}

}  // namespace
}  // namespace quorvel
