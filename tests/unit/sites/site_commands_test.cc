/*
 * Runs the site commands by name, as the window would, against a temporary data folder, and checks
 * the answers and the files left behind. A site arrives file by file in "<cid>.part" through
 * site_put; site_ready or site_open then moves that folder to "<cid>", where it is served. The
 * archive is stored beside it as "<cid>.car" by site_keep_car. Names, addresses and helping
 * choices are separate records in the same folder, and forget_site has to clear all of them.
 */
#include "main/sites/file_serving.h"
#include "main/sites/site_commands.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shell/fake_shell.h"
#include "sites/site_fixtures.h"
#include "main/sites/names.h"
#include "main/sites/site_store.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::Fixture;
using testing::TempDir;
using namespace quorvel::testing;

// 64 characters: accepted by site_put and site_open but not by site_ready.
const std::string k64 = "b" + std::string(63, 'a');

// Member order matters: sites is built from t and commands from f. The data folder is set last, in
// the constructor, which works because the commands look it up when they run.
struct SiteCommands : ::testing::Test {
  TempDir t;
  Fixture f;
  fs::path sites = t.path / "data" / "sites";
  CommandList commands = site_commands(f.ctx);
  SiteCommands() { f.shell.data = t.path / "data"; }

  // The name must be a registered command, since the lookup result is used without a check.
  Answer run(std::string_view name, Call call) {
    call.name = std::string(name);
    return run_command(*find_command(commands, name), call);
  }
  // For commands that take bytes: the body is the payload and the arguments travel as headers.
  Answer raw(std::string_view name, std::string body, Headers headers) {
    Call c;
    c.payload = std::move(body);
    c.headers = std::move(headers);
    return run(name, std::move(c));
  }
  // For commands that take JSON arguments. Used on a command that expects bytes, it provokes the
  // wrong-payload error.
  Answer with(std::string_view name, json args) {
    Call c;
    c.payload = std::move(args);
    return run(name, std::move(c));
  }
  // Gives success a text of its own, so a missing error shows up readably in a failed comparison.
  std::string error(const Answer& a) { return a.is_error() ? a.data : "(no error)"; }
};

TEST_F(SiteCommands, SitePutFileNames) {
  struct Case {
    std::string x_path;
    std::string error;  // empty: written
    std::string file;
  } cases[] = {
      {"index.html", "", "index.html"},
      {"a%2Fb.txt", "", "a/b.txt"},
      {"deep/er/c.txt", "", "deep/er/c.txt"},
      {"my%20file", "", "my file"},
      {"%FF.txt", "", "\xEF\xBF\xBD.txt"},
      {"%2Fetc", "bad file name", ""},
      {"..", "bad file name", ""},
      {"a/../b", "bad file name", ""},
      {"a/%2e%2e/b", "bad file name", ""},
      {".", "bad file name", ""},
      {"a//b", "bad file name", ""},
      {"a/", "bad file name", ""},
      {"a:b", "bad file name", ""},
      {"a\\b", "bad file name", ""},
      {"", "bad file name", ""},
      {"%00", "bad file name", ""},
      {"a%0Ab", "bad file name", ""},
  };
  // Names are judged after percent-decoding: "a%2Fb.txt" becomes a file in folder a, while
  // "a/%2e%2e/b" is refused like "a/../b". The byte FF isn't valid UTF-8 and turns into the
  // replacement character, EF BF BD.
  for (const auto& c : cases) {
    Answer a = raw("site_put", "bytes", {{"x-cid", kA}, {"x-path", c.x_path}});
    if (c.error.empty()) {
      EXPECT_FALSE(a.is_error()) << c.x_path << ": " << a.data;
      EXPECT_EQ(slurp(sites / (kA + ".part") / c.file), "bytes") << c.x_path;
    } else {
      EXPECT_EQ(error(a), c.error) << c.x_path;
    }
  }
  EXPECT_FALSE(fs::exists(sites / "etc"));
}

TEST_F(SiteCommands, SitePutChecksInOrder) {
  // Payload kind, then x-cid, x-path, the address and last the file name. Several of these calls
  // break two rules at once, such as a bad address with "..", and must name the earlier one.
  EXPECT_EQ(error(with("site_put", json::object())), "expected the file's bytes");
  EXPECT_EQ(error(raw("site_put", "x", {{"x-path", ".."}})), "missing x-cid");
  EXPECT_EQ(error(raw("site_put", "x", {{"x-cid", kA}})), "missing x-path");
  // Raw non-ASCII bytes in the header count as no header at all; such names have to be
  // percent-encoded.
  EXPECT_EQ(error(raw("site_put", "x", {{"x-cid", kA}, {"x-path", "caf\xC3\xA9"}})), "missing x-path");
  EXPECT_EQ(error(raw("site_put", "x", {{"x-cid", "bad"}, {"x-path", ".."}})), "bad site address");
  EXPECT_FALSE(raw("site_put", "x", {{"x-cid", k64}, {"x-path", "a"}}).is_error());
  // A link planted inside the folder doesn't carry a file out of it.
  fs::create_directories(sites / (kA + ".part"));
  // "out/evil" looks harmless as text, so the refusal has to come from where the path really
  // leads.
  fs::create_symlink(t.path, sites / (kA + ".part") / "out");
  EXPECT_EQ(error(raw("site_put", "x", {{"x-cid", kA}, {"x-path", "out/evil"}})), "bad file name");
  EXPECT_FALSE(fs::exists(t.path / "evil"));
  // Without a data folder the command must fail rather than write somewhere else.
  f.shell.data.reset();
  EXPECT_NE(error(raw("site_put", "x", {{"x-cid", kA}, {"x-path", "a"}})), "(no error)");
}

TEST_F(SiteCommands, SiteKeepCar) {
  EXPECT_EQ(error(with("site_keep_car", json::object())), "expected the site's bytes");
  EXPECT_EQ(error(raw("site_keep_car", "car", {})), "bad site address");
  EXPECT_FALSE(raw("site_keep_car", "car one", {{"x-cid", kA}}).is_error());
  // Keeping the archive again replaces it, and no ".car.part" may remain next to the finished
  // file.
  EXPECT_FALSE(raw("site_keep_car", "car two", {{"x-cid", kA}}).is_error());
  EXPECT_EQ(slurp(sites / (kA + ".car")), "car two");
  EXPECT_FALSE(fs::exists(sites / (kA + ".car.part")));
}

TEST_F(SiteCommands, SiteReady) {
  // The address becomes the first label of the returned URL, and a DNS label holds at most 63
  // characters.
  EXPECT_EQ(error(with("site_ready", {{"cid", k64}})), "bad site address");
  put(sites / (kA + ".part") / "index.html", "new");
  put(sites / kA / "index.html", "old");
  // Exists only in the old copy, so it would survive if the new files were merged in instead of
  // replacing the folder.
  put(sites / kA / "stale.txt", "old");
  Answer a = with("site_ready", {{"cid", kA}});
  EXPECT_EQ(a.value, "http://" + kA + ".localhost:8800/");
  EXPECT_EQ(slurp(sites / kA / "index.html"), "new");
  EXPECT_FALSE(fs::exists(sites / kA / "stale.txt"));
  EXPECT_FALSE(fs::exists(sites / (kA + ".part")));
  EXPECT_FALSE(fs::exists(sites / (kA + ".old")));
  // Again, with nothing to move: only the record, once.
  EXPECT_FALSE(with("site_ready", {{"cid", kA}}).is_error());
  EXPECT_EQ(load_addresses(sites), (AddressList{kA}));
}

// A reader that serves the front page the way the name server does, while the same
// address is published again and again: never a moment without the site.
TEST_F(SiteCommands, PublishingAgainLeavesTheOldSiteServedUntilTheNewOneIsInPlace) {
  put(sites / kA / "index.html", "0");
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, missed{0};
  // The cache lives across the rounds, so the reader also meets entries that have just become
  // outdated. A round without a front page counts as missed.
  std::thread reader([&] {
    ServedFolderCache cache;
    while (!done) {
      auto folder = cache.get(sites / kA, {});
      http::Response r = site_file_response("/", *folder);
      bool ok = folder->has_index() && r.status == 200;
      ++(ok ? served : missed);
    }
  });
  // Each round fills ".part" anew, because site_ready has moved the last one away, and so gives
  // the reader 200 swaps to stumble over.
  for (int i = 1; i <= 200; ++i) {
    put(sites / (kA + ".part") / "index.html", std::to_string(i));
    put(sites / (kA + ".part") / "more.txt", std::string(4096, 'x'));
    ASSERT_FALSE(with("site_ready", {{"cid", kA}}).is_error());
  }
  // Set before the join, or the reader would loop forever; the counts are read only once it has
  // ended.
  done = true;
  reader.join();
  EXPECT_EQ(missed, 0) << "of " << served + missed;
  EXPECT_EQ(slurp(sites / kA / "index.html"), "200");
  EXPECT_FALSE(fs::exists(sites / (kA + ".part")));
}

TEST_F(SiteCommands, SiteOpenRules) {
  // The port recorded for a new name comes from this range, so "foo" gets 21801, the first. The
  // URL still carries 8800, where sites are reached by name.
  f.sites.first_port = 21801;
  f.sites.last_port = 21810;
  struct Case {
    std::string name, cid, error;
  } cases[] = {
      {"Foo", kA, "bad name or site address"},
      {"-foo-", kA, "bad name or site address"},  // the name server could never route it
      {"", kA, "bad name or site address"},
      {std::string(33, 'a'), kA, "bad name or site address"},
      {"foo", "bad", "bad name or site address"},
      {"foo", kB, "The site isn't here yet."},
  };
  for (const auto& c : cases) EXPECT_EQ(error(with("site_open", {{"name", c.name}, {"cid", c.cid}})), c.error) << c.name;

  // Only the ".part" folder exists, so site_open has to put it in place itself. The long address
  // is fine here because the host is the name "foo".
  put(sites / (k64 + ".part") / "index.html", "hi");
  Answer a = with("site_open", {{"name", "foo"}, {"cid", k64}});
  ASSERT_FALSE(a.is_error()) << a.data;
  EXPECT_EQ(a.value, "http://foo.localhost:8800/");
  EXPECT_EQ(load_sites(sites), (SiteMap{{"foo", {21801, k64}}}));
  EXPECT_TRUE(fs::is_regular_file(sites / k64 / "index.html"));
}

TEST_F(SiteCommands, SiteKeptAndCar) {
  EXPECT_EQ(with("site_kept", {{"cid", kA}}).value, false);
  // Kept means both the folder and the stored archive; the folder alone is still false. A
  // malformed address is also false, not an error.
  put(sites / kA / "index.html", "x");
  EXPECT_EQ(with("site_kept", {{"cid", kA}}).value, false);
  put(sites / (kA + ".car"), "car");
  EXPECT_EQ(with("site_kept", {{"cid", kA}}).value, true);
  EXPECT_EQ(with("site_kept", {{"cid", "bad"}}).value, false);

  EXPECT_EQ(with("site_car", {{"cid", kA}}).data, "car");
  EXPECT_EQ(with("site_car", {{"cid", kA}}).kind, Answer::Kind::Bytes);
  EXPECT_EQ(error(with("site_car", {{"cid", kB}})), "This app doesn't have that site.");
  // The carried site's archive comes from the resources when none is stored.
  std::string carried = *carried_cid();
  // The archive from the resources can be read through site_car but doesn't make the site kept.
  f.shell.resources = t.path / "res";
  put(t.path / "res" / "brackenmoor.car", "carried");
  EXPECT_EQ(with("site_car", {{"cid", carried}}).data, "carried");
  EXPECT_EQ(with("site_kept", {{"cid", carried}}).value, false);
}

TEST_F(SiteCommands, HelpingAndForgetting) {
  EXPECT_EQ(error(with("set_helping", {{"cid", "bad"}, {"on", true}})), "bad site address");
  // Switching off is stored as false rather than removed, so a choice against helping differs from
  // no choice.
  EXPECT_FALSE(with("set_helping", {{"cid", kA}, {"on", false}}).is_error());
  EXPECT_FALSE(with("set_helping", {{"cid", kB}, {"on", true}}).is_error());
  EXPECT_EQ(load_helping(sites), (HelpingMap{{kA, false}, {kB, true}}));

  // Two names point at kA and its address is listed twice; forgetting must remove every one of
  // these and leave kB's entries alone.
  write_sites(sites, {{"one", {8801, kA}}, {"two", {8802, kA}}, {"three", {8803, kB}}}).ok();
  write_addresses(sites, {kA, kB, kA}).ok();
  put(sites / kA / "index.html", "x");
  put(sites / (kA + ".car"), "car");
  put(sites / (kA + ".part") / "index.html", "x");
  put(sites / (kA + ".car.part"), "car");
  EXPECT_FALSE(with("forget_site", {{"cid", kA}}).is_error());
  EXPECT_EQ(load_sites(sites), (SiteMap{{"three", {8803, kB}}}));
  EXPECT_EQ(load_addresses(sites), (AddressList{kB}));
  EXPECT_EQ(load_helping(sites), (HelpingMap{{kB, true}}));
  EXPECT_FALSE(fs::exists(sites / kA));
  EXPECT_FALSE(fs::exists(sites / (kA + ".car")));
  // The ".part" files stay: forgetting takes the finished site, not what is still arriving for the
  // same address.
  EXPECT_TRUE(fs::exists(sites / (kA + ".part")));
  EXPECT_TRUE(fs::exists(sites / (kA + ".car.part")));
  EXPECT_EQ(error(with("forget_site", {{"cid", "bad"}})), "bad site address");
}

}  // namespace
}  // namespace quorvel
