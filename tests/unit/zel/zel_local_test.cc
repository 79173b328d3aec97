// A local network's ledger kept across runs: the writes it took, taken again by a fresh ledger,
// make the same chain; a write cut short by a stop is dropped; a kept write the ledger refuses
// stops the start with a reason.
#include "local.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ledger.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct JournalTest : ::testing::Test {
  fs::path file;
  void SetUp() override {
    file = fs::temp_directory_path() / ("zel-journal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove(file);
  }
  void TearDown() override { fs::remove(file); }

  // Every request through the ledger, its writes kept.
  static RestAnswer call(Ledger& l, Journal& j, std::string_view method, std::string_view target, std::string_view body = "") {
    auto a = l.handle(method, target, body);
    EXPECT_TRUE(a.has_value()) << target;
    EXPECT_TRUE(j.keep(method, target, body, *a));
    return *a;
  }
  std::string text() const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(JournalTest, WritesTakenAgainMakeTheSameChain) {
  std::string tip, block;
  {
    Ledger l(true);
    Journal j(file);
    ASSERT_EQ(std::get<size_t>(j.replay(l)), 0u);
    call(l, j, "POST", "/test/ledger/fund", R"({"address":"0x1111111111111111111111111111111111111111","value":500})");
    call(l, j, "POST", "/test/ledger/mine", R"({"count":300,"spacing":120})");
    call(l, j, "POST", "/test/ledger/rules", R"({"new_rules":true,"min_fee":{"per_tx":5,"per_byte":1}})");
    call(l, j, "POST", "/test/ledger/mine", "{}");
    call(l, j, "GET", "/tip");                                          // a read: not kept
    call(l, j, "POST", "/test/ledger/mine", R"({"count":0})");          // refused: not kept
    tip = l.handle("GET", "/tip", "")->body;
    block = l.handle("GET", "/block/height/150", "")->body;
  }
  Ledger again(true);
  Journal j(file);
  EXPECT_EQ(std::get<size_t>(j.replay(again)), 4u);
  EXPECT_EQ(again.handle("GET", "/tip", "")->body, tip);
  EXPECT_EQ(again.handle("GET", "/block/height/150", "")->body, block);
  EXPECT_NE(again.handle("GET", "/rules", "")->body.find("\"new_rules\":true"), std::string::npos);
  EXPECT_NE(again.handle("GET", "/utxos/0x1111111111111111111111111111111111111111", "")->body.find("500"), std::string::npos);
}

TEST_F(JournalTest, AWriteCutShortIsDroppedAndARefusedOneStopsTheStart) {
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"b":"{\"count\":5}","t":"/test/ledger/mine"})" << "\n" << R"({"b":"{\"cou)";
  }
  {
    Ledger l(true);
    Journal j(file);
    EXPECT_EQ(std::get<size_t>(j.replay(l)), 1u);
    EXPECT_NE(l.handle("GET", "/tip", "")->body.find("\"height\":5}"), std::string::npos);
    call(l, j, "POST", "/test/ledger/mine", "{}");
  }
  // The cut-short line is gone and the next write is a line of its own.
  EXPECT_EQ(text(), std::string(R"({"b":"{\"count\":5}","t":"/test/ledger/mine"})") + "\n" + R"({"b":"{}","t":"/test/ledger/mine"})" + "\n");

  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << R"({"b":"{\"count\":0}","t":"/test/ledger/mine"})" << "\n";
  }
  Ledger l(true);
  Journal j(file);
  auto taken = j.replay(l);
  ASSERT_TRUE(std::holds_alternative<std::string>(taken));
  EXPECT_NE(std::get<std::string>(taken).find("refused kept write 3"), std::string::npos) << std::get<std::string>(taken);
}

}  // namespace
}  // namespace zel
