/*
 * Puts text on disk in a temporary folder, lets the readers turn it into maps and lists, and
 * compares what the writers produce byte for byte. The read_ functions return a value with a bad
 * flag, the load_ functions the value alone. The later tests look up a site's archive, where a
 * file in the data folder goes before the one in the resources, and match the carried cid with the
 * release record. Tests that touch the disk make their own TempDir, so no state passes between
 * them.
 */
#include "main/sites/site_store.h"

#include <gtest/gtest.h>

#include "shell/fake_shell.h"
#include "sites/site_fixtures.h"
#include "main/base/json.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::FakeShell;
using testing::TempDir;
using namespace quorvel::testing;

TEST(SiteStore, MissingFolderReadsEmpty) {
  TempDir t;
  fs::path dir = t.path / "nothing";
  EXPECT_TRUE(load_sites(dir).empty());
  EXPECT_TRUE(load_helping(dir).empty());
  EXPECT_TRUE(load_addresses(dir).empty());
  // A missing folder isn't damage, so bad stays false, and reading must not create the folder.
  EXPECT_FALSE(read_sites(dir).bad);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SiteStore, SitesReader) {
  // One bad entry empties the whole map: with port 70000, above the highest port 65535, the valid
  // "a" is lost too. A name given twice is accepted, but a member given twice inside an entry is
  // not.
  struct Case {
    const char* what;
    std::string text;
    SiteMap want;
    bool bad;
  } cases[] = {
      {"object entries", R"({"b": {"port": 8802, "cid": "x", "extra": 1}, "a": {"cid": "y", "port": 8801}})",
       {{"a", {8801, "y"}}, {"b", {8802, "x"}}}, false},
      {"array entry", R"({"a": [8801, ")" + kA + R"("]})", {{"a", {8801, kA}}}, false},
      {"key twice keeps the last", R"({"a": [1, "x"], "a": [2, "y"]})", {{"a", {2, "y"}}}, false},
      {"port 70000 empties all", R"({"a": [8801, "x"], "b": {"port": 70000, "cid": "y"}})", {}, true},
      {"missing cid empties all", R"({"a": [8801, "x"], "b": {"port": 8802}})", {}, true},
      {"member twice in an entry", R"({"a": {"port": 1, "port": 2, "cid": "x"}})", {}, true},
      {"negative port", R"({"a": [-1, "x"]})", {}, true},
      {"fractional port", R"({"a": [8801.5, "x"]})", {}, true},
      {"three-element array", R"({"a": [8801, "x", 1]})", {}, true},
      {"not an object", R"([])", {}, true},
      {"trailing text", R"({} x)", {}, true},
      {"trailing white space", "{}\n\t ", {}, false},
      {"invalid utf-8", "{\"a\": [1, \"\xff\"]}", {}, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    put(t.path / "sites.json", c.text);
    auto r = read_sites(t.path);
    EXPECT_EQ(r.value, c.want) << c.what;
    EXPECT_EQ(r.bad, c.bad) << c.what;
  }
}

TEST(SiteStore, HelpingAndAddressReaders) {
  TempDir t;
  put(t.path / "helping.json", R"({"x": true, "y": false})");
  put(t.path / "addresses.json", R"(["b", "a", "b"])");
  EXPECT_EQ(load_helping(t.path), (HelpingMap{{"x", true}, {"y", false}}));
  // The list keeps its order and its duplicates, unlike a set.
  EXPECT_EQ(load_addresses(t.path), (AddressList{"b", "a", "b"}));

  // Both files now hold a valid element before one of the wrong type, and the valid one isn't
  // salvaged.
  put(t.path / "helping.json", R"({"x": true, "y": "yes"})");
  put(t.path / "addresses.json", R"(["a", 1])");
  EXPECT_TRUE(read_helping(t.path).value.empty());
  EXPECT_TRUE(read_helping(t.path).bad);
  EXPECT_TRUE(read_addresses(t.path).value.empty());
  EXPECT_TRUE(read_addresses(t.path).bad);
}

TEST(SiteStore, WritersBytesExact) {
  EXPECT_EQ(sites_to_json({}), "{}");
  EXPECT_EQ(helping_to_json({}), "{}");
  EXPECT_EQ(addresses_to_json({}), "[]");
  // Names come out sorted, whatever order they went in, with port before cid and no newline at the
  // end.
  EXPECT_EQ(sites_to_json({{"zeta", {8802, kA}}, {"alpha", {8801, kA}}}),
            "{\n  \"alpha\": {\n    \"port\": 8801,\n    \"cid\": \"" + kA + "\"\n  },\n  \"zeta\": {\n    \"port\": 8802,\n    \"cid\": \"" +
                kA + "\"\n  }\n}");
  EXPECT_EQ(helping_to_json({{kB, false}, {kA, true}}), "{\n  \"" + kA + "\": true,\n  \"" + kB + "\": false\n}");
  // The address list, in contrast, is written in the order given.
  EXPECT_EQ(addresses_to_json({kB, kA}), "[\n  \"" + kB + "\",\n  \"" + kA + "\"\n]");
  // Invalid UTF-8 in a name is replaced, never a reason to fail.
  EXPECT_EQ(sites_to_json({{"a\xff", {1, "c"}}}), "{\n  \"a\xEF\xBF\xBD\": {\n    \"port\": 1,\n    \"cid\": \"c\"\n  }\n}");
}

TEST(SiteStore, ArrayEntryIsWrittenBackAsObject) {
  TempDir t;
  put(t.path / "sites.json", R"({"a": [8801, ")" + kA + R"("]})");
  ASSERT_TRUE(write_sites(t.path, load_sites(t.path)).ok());
  EXPECT_EQ(slurp(t.path / "sites.json"), "{\n  \"a\": {\n    \"port\": 8801,\n    \"cid\": \"" + kA + "\"\n  }\n}");
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(t.path / "sites.json.part"));
}

TEST(SiteStore, CarriedCidComesFromTheRecord) {
  auto carried = carried_cid();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->size(), 59u);
  auto record = parse_json(release_record());
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["cid"], *carried);
}

TEST(SiteStore, CarPath) {
  TempDir t;
  FakeShell shell;
  shell.data = t.path / "data";
  shell.resources = t.path / "res";
  std::string carried = *carried_cid();
  fs::path sites = t.path / "data" / "sites";

  EXPECT_FALSE(car_path(shell, carried));  // no resource archive either
  put(t.path / "res" / "brackenmoor.car", "resource");
  EXPECT_EQ(car_path(shell, carried), t.path / "res" / "brackenmoor.car");
  // The resource archive answers for the carried cid only.
  EXPECT_FALSE(car_path(shell, kA));
  EXPECT_FALSE(car_path(shell, "bad"));

  fs::create_directories(sites / (carried + ".car"));  // a folder is no archive
  EXPECT_EQ(car_path(shell, carried), t.path / "res" / "brackenmoor.car");
  fs::remove(sites / (carried + ".car"));
  put(sites / (carried + ".car"), "stored");
  put(sites / (kA + ".car"), "stored");
  // With both archives present, the stored one wins.
  EXPECT_EQ(car_path(shell, carried), sites / (carried + ".car"));
  EXPECT_EQ(car_path(shell, kA), sites / (kA + ".car"));

  // Without a data folder even the carried cid finds nothing, though its resource archive is still
  // there.
  shell.data.reset();
  EXPECT_FALSE(car_path(shell, carried));
}

}  // namespace
}  // namespace quorvel
