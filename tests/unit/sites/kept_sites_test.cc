/*
 * Checks how the kept sites are listed from the files on disk. Titles and icons are first read
 * from plain html; the KeptList fixture then fills a data folder with archives, unpacked folders
 * and the lists that refer to them. list_kept_sites does more than read: it also deletes archives
 * that nothing wants, so each test must write its lists before it asks for the result.
 */
#include "main/sites/kept_sites.h"

#include <gtest/gtest.h>
#include <map>

#include "shell/fake_shell.h"
#include "sites/site_fixtures.h"
#include "main/sites/site_store.h"
#include "main/sites/sites.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::Fixture;
using testing::TempDir;
using namespace quorvel::testing;

TEST(KeptSites, Titles) {
  // The two lengths sit on either side of the limit: 119 characters pass, and 120 give no title at
  // all instead of a shortened one.
  std::string t119(119, 'x'), t120(120, 'x');
  // The text is trimmed, including the no-break space written as C2 A0, and an empty rest counts
  // as no title. The ampersand entity is decoded before the others, so &amp;lt; turns into &lt;
  // and then into a plain <.
  std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<title>Hello</title>", "Hello"},
      {"<TITLE lang=en>  \n Hi \xC2\xA0</Title>", "Hi"},
      {"<title>" + t119 + "</title>", t119},
      {"<title>" + t120 + "</title>", std::nullopt},
      {"<title>  </title>", std::nullopt},
      {"<title>A &amp; B &#39;c&#39; &quot;d&quot; &lt;e&gt;</title>", "A & B 'c' \"d\" <e>"},
      {"<title>&amp;lt;</title>", "<"},
      {"<title>no end", std::nullopt},
      {"<title no close", std::nullopt},
      {"<p>nothing</p>", std::nullopt},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(page_title(html), want) << html;
}

TEST(KeptSites, Icons) {
  TempDir t;
  fs::path site = t.path / "site";
  put(site / "a.png", "A");
  put(site / "touch.png", "T");
  put(site / "favicon.ico", "I");
  // 300000 bytes is the largest icon accepted; huge.png is one byte over and is passed over for
  // the fallback.
  put(site / "big.png", std::string(300000, 'b'));
  put(site / "huge.png", std::string(300001, 'h'));
  put(site / "notes.txt", "N");
  put(t.path / "outside.png", "O");
  fs::create_symlink(t.path / "outside.png", site / "out.png");
  std::pair<std::string, std::string> cases[] = {
      {R"(<link rel="icon" href="a.png">)", "data:image/png;base64,QQ=="},
      {R"(<link rel="icon" href="a.png"><LINK REL="apple-touch-icon" HREF='touch.png?v=1'>)", "data:image/png;base64,VA=="},
      {R"(<link rel=icon href=./a.png>)", "data:image/png;base64,QQ=="},
      {R"(<link rel="shortcut icon" href="/a.png#x">)", "data:image/png;base64,QQ=="},
      {R"(<link rel="icon" href="https://cdn.example/a.png">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="icon" href="out.png">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="icon" href="../outside.png">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="icon" href="notes.txt">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="icon" href="huge.png">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="stylesheet" href="a.png">)", "data:image/x-icon;base64,SQ=="},
      {R"(<link rel="icon" href="data:image/png;base64,AA">)", "data:image/x-icon;base64,SQ=="},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(site_icon(html, site).value_or("(none)"), want) << html;
  auto big = site_icon(R"(<link rel="icon" href="big.png">)", site);
  ASSERT_TRUE(big);
  // Base64 writes 4 characters for 3 bytes, so 300000 bytes become exactly 400000 characters
  // without padding.
  EXPECT_EQ(big->size(), std::string("data:image/png;base64,").size() + 400000);
  fs::remove(site / "favicon.ico");
  EXPECT_FALSE(site_icon("", site));
  EXPECT_FALSE(site_icon(R"(<link rel="icon" href="a.png">)", t.path / "absent"));
}

struct KeptList : ::testing::Test {
  TempDir t;
  Fixture f;
  fs::path sites = t.path / "data" / "sites";
  KeptList() { f.shell.data = t.path / "data"; }
  // Writes the archive itself and, unless files is false, the unpacked folder beside it. The title
  // is the first ten characters of the cid.
  void archive(const std::string& cid, bool files = true) {
    put(sites / (cid + ".car"), "car");
    if (files) put(sites / cid / "index.html", "<title>" + cid.substr(0, 10) + "</title>");
  }
  std::vector<std::string> cids() {
    std::vector<std::string> out;
    // This call also prunes, so running cids() can delete files. The result is sorted to make
    // comparisons independent of the list's own order.
    for (const auto& k : list_kept_sites(f.ctx)) out.push_back(k.cid);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KeptList, PrunesWhatNothingWants) {
  archive(kA);  // named
  archive(kB);  // helped with false: not wanted
  archive(kC);  // wanted by nothing
  archive(kD);  // stored by address
  std::string e = "bafybeieeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  std::string g = "bafybeigggggggggggggggggggggggggggggggggggggggggggggggggggg";
  archive(e, false);
  put(sites / (e + ".part") / "index.html", "x");  // its files are still arriving
  archive(g);  // served by a running server
  // 49 characters is one short of the smallest length accepted for a cid, so pruning must leave
  // this file alone.
  std::string short_name = std::string(49, 'b');
  put(sites / (short_name + ".car"), "not an archive name");
  put(sites / (kC + ".car.part"), "partial");
  put(sites / "bafybeifolderonlyffffffffffffffffffffffffffffffffffffffff" / "index.html", "x");
  write_sites(sites, {{"a", {8801, kA}}}).ok();
  write_helping(sites, {{kB, false}}).ok();
  write_addresses(sites, {kD}).ok();
  // No list mentions g; the folder held by a running server is all that keeps it.
  f.sites.servers["g"] = SiteServer{1, std::make_shared<SiteFolder>(sites / g)};

  EXPECT_EQ(cids(), (std::vector<std::string>{kA, kD, e, g}));
  EXPECT_FALSE(fs::exists(sites / kB));
  EXPECT_FALSE(fs::exists(sites / (kC + ".car")));
  // Pruning touches only complete archives with a proper name: a name that is too short, a partial
  // download and a folder without an archive all stay.
  EXPECT_TRUE(fs::exists(sites / (short_name + ".car")));
  EXPECT_TRUE(fs::exists(sites / (kC + ".car.part")));
  EXPECT_TRUE(fs::exists(sites / "bafybeifolderonlyffffffffffffffffffffffffffffffffffffffff"));
}

TEST_F(KeptList, NoPruningWhileAListIsUnreadable) {
  archive(kA);
  // One broken list is enough to stop pruning, since what it wanted cannot be known. kA is in none
  // of the lists, so it survives only because of that, and each file is removed again to test the
  // next one alone.
  for (const char* file : {"sites.json", "helping.json", "addresses.json"}) {
    put(sites / file, "{\"broken");
    EXPECT_EQ(cids(), (std::vector<std::string>{kA})) << file;
    EXPECT_TRUE(fs::exists(sites / kA)) << file;
    fs::remove(sites / file);
  }
  EXPECT_TRUE(cids().empty());  // all lists readable again: nothing wants it
}

TEST_F(KeptList, CarriedSiteFirstFromTheResources) {
  std::string carried = *carried_cid();
  f.shell.resources = t.path / "res";
  put(t.path / "res" / "brackenmoor.car", "carried");
  put(t.path / "res" / "brackenmoor" / "index.html", "<title>Brackenmoor</title>");
  put(t.path / "res" / "brackenmoor" / "favicon.png", "P");
  archive(kA);
  // Both names point at kA, which gives one entry with its names sorted, not two entries.
  write_sites(sites, {{"zed", {8802, kA}}, {"alpha", {8801, kA}}}).ok();
  auto list = list_kept_sites(f.ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cid, carried);
  EXPECT_TRUE(list[0].carried);
  EXPECT_TRUE(list[0].helping);
  EXPECT_TRUE(list[0].files);
  EXPECT_EQ(list[0].title, "Brackenmoor");
  // UA== is the letter P from favicon.png, found without any link in the page.
  EXPECT_EQ(list[0].icon, "data:image/png;base64,UA==");
  // The bound is a Unix time in seconds from 2020, so a time left at zero would fail.
  EXPECT_GT(list[0].at, 1'600'000'000u);
  EXPECT_EQ(list[1].names, (std::vector<std::string>{"alpha", "zed"}));
  EXPECT_FALSE(list[1].helping);

  // Empty optionals are written as null and not left out. The last member, absent in the first
  // entry and true in the second, comes out as page.
  EXPECT_EQ(kept_sites_to_json({KeptSite{"c", {"n"}, true, false, std::nullopt, "data:x", true, 7},
                                KeptSite{"d", {}, false, false, "Moor", std::nullopt, true, 8, true}}),
            R"([{"cid":"c","names":["n"],"helping":true,"carried":false,"title":null,"icon":"data:x","files":true,"at":7,"page":false},)"
            R"({"cid":"d","names":[],"helping":false,"carried":false,"title":"Moor","icon":null,"files":true,"at":8,"page":true}])");
}

// A kept copy of a web page is known by its kept.json, also while its files still arrive.
TEST_F(KeptList, KeptPagesByTheirKeptJson) {
  archive(kA);
  put(sites / kA / "kept.json", "{}");
  archive(kB);
  archive(kC, false);
  put(sites / (kC + ".part") / "index.html", "x");
  put(sites / (kC + ".part") / "kept.json", "{}");
  archive(kD);
  fs::create_directories(sites / kD / "kept.json");  // a folder of that name is no kept page
  write_addresses(sites, {kA, kB, kC, kD}).ok();
  std::map<std::string, std::pair<bool, bool>> got;  // cid: files, page
  for (const auto& k : list_kept_sites(f.ctx)) got[k.cid] = {k.files, k.kept_page};
  // kC has an archive but its files are still in the .part folder, so it shows as a page without
  // files. kD has only a folder called kept.json and is no page.
  EXPECT_EQ(got, (std::map<std::string, std::pair<bool, bool>>{
                     {kA, {true, true}}, {kB, {true, false}}, {kC, {false, true}}, {kD, {true, false}}}));
}

TEST_F(KeptList, FilesMissingAndNoFolder) {
  archive(kA, false);
  // The entry in the helping list keeps the archive from being pruned, so it is listed without
  // files, title or icon.
  write_helping(sites, {{kA, true}}).ok();
  auto list = list_kept_sites(f.ctx);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].files);
  EXPECT_FALSE(list[0].title);
  EXPECT_FALSE(list[0].icon);
  EXPECT_TRUE(list[0].helping);
  // Without a data folder the list is simply empty.
  f.shell.data.reset();
  EXPECT_TRUE(list_kept_sites(f.ctx).empty());
}

}  // namespace
}  // namespace quorvel
