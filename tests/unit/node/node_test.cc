/*
 * Checks the parts of the node that need no running node program: number text, the state as JSON,
 * settings from the environment, and what is read out of the log. The log tests feed a
 * RebuildTracker one line at a time through apply_log_line, or through scan_node_log, which picks
 * up what was appended since the last scan; rebuild_report then turns the tracker into a message
 * and a fraction. Real child processes appear only where a wait status is needed.
 */
#include "main/node/node.h"

#include <cmath>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/fake_shell.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

// 100000 has a digit count that divides by three, where a grouping that is off by one would put a
// comma in front. UINT64_MAX covers the full 20 digits of the type.
TEST(GroupDigits, Table) {
  std::pair<std::uint64_t, std::string> cases[] = {{0, "0"},           {999, "999"},           {1000, "1,000"},
                                                   {1234567, "1,234,567"}, {100000, "100,000"},
                                                   {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (auto& [n, want] : cases) EXPECT_EQ(group_digits(n), want);
}

TEST(NodeState, EmptyBeforeTheFirstStartAndNoNonFiniteProgress) {
  Node node;
  EXPECT_EQ(node.settings.rpc_address(), "127.0.0.1:8789");
  EXPECT_EQ(node.settings.rpc_url(), "http://127.0.0.1:8789");
  EXPECT_EQ(node.settings.stop_deadline, std::chrono::seconds(120));
  EXPECT_EQ(node.settings.watch_period, std::chrono::milliseconds(500));
  EXPECT_EQ(node.settings.stop_poll, std::chrono::milliseconds(200));
  EXPECT_EQ(node.to_json(), json::parse(R"({"phase":"","message":"","progress":null,"rpc":"","datadir":""})"));
  // JSON can't write NaN or an infinity as a number, so each of them must come out as null.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    node.set_progress(bad);
    EXPECT_EQ(node.to_json()["progress"], nullptr);
  }
  node.set_progress(0.2468);
  EXPECT_EQ(node.to_json()["progress"], 0.2468);
  node.set(NodePhase::starting, "again");  // a new phase clears the progress
  EXPECT_EQ(node.to_json()["progress"], nullptr);
}

TEST(NodeState, EachPhaseIsWrittenAsTheWindowReadsIt) {
  std::pair<NodePhase, std::string> cases[] = {{NodePhase::none, ""},           {NodePhase::starting, "starting"},
                                                {NodePhase::running, "running"},   {NodePhase::stopping, "stopping"},
                                                {NodePhase::stopped, "stopped"},   {NodePhase::failed, "failed"},
                                                {NodePhase::elsewhere, "elsewhere"}};
  Node node;
  for (auto& [phase, text] : cases) {
    node.set(phase, "m");
    EXPECT_EQ(node.to_json()["phase"], text);
  }
}

// Points a tracker at a log in a fresh folder without creating the file. The tracker keeps its
// place between scans, so a test appends and scans in turn to choose exactly where a read ends.
struct LogScan : ::testing::Test {
  testing::TempDir dir;
  RebuildTracker t;
  void SetUp() override { t.reset(dir.path / "node.log"); }
  void append(const std::string& text) {
    std::ofstream out(t.log_path, std::ios::binary | std::ios::app);
    out << text;
  }
  void scan(std::size_t limit = 16 * 1024 * 1024) { scan_node_log(t, limit); }
  // Cuts off the fixed paragraph, so a test compares only the part that changes; "(none)" stands
  // for no report.
  std::string message() {
    auto r = rebuild_report(t);
    return r ? r->message.substr(kRebuildParagraph.size()) : "(none)";
  }
};

// 0 is a real setting and must not be taken for a missing one. 65536 is one past the largest port
// and x0 is no number, so both give 8789, as an unset variable does.
TEST(NodeSettings, PortZeroFromTheEnvironmentIsKept) {
  setenv("QUORVEL_NODE_PORT", "0", 1);
  EXPECT_EQ(NodeSettings::from_env().rpc_port, 0);
  EXPECT_EQ(NodeSettings::from_env().rpc_address(), "127.0.0.1:0");
  setenv("QUORVEL_NODE_PORT", "65536", 1);
  EXPECT_EQ(NodeSettings::from_env().rpc_port, 8789);
  setenv("QUORVEL_NODE_PORT", "x0", 1);
  EXPECT_EQ(NodeSettings::from_env().rpc_port, 8789);
  unsetenv("QUORVEL_NODE_PORT");
  EXPECT_EQ(NodeSettings::from_env().rpc_port, 8789);
}

TEST(NodeLog, TheServingLineNamesThePortAndAResetForgetsIt) {
  RebuildTracker t;
  apply_log_line(t, "[zel] serving REST on 127.0.0.1:0");
  apply_log_line(t, "[zel] serving REST on 127.0.0.1:70000");
  apply_log_line(t, "[zel] serving REST on 127.0.0.1:12x");
  EXPECT_FALSE(t.rpc_port);
  apply_log_line(t, "[zel] serving REST on 127.0.0.1:41234");
  EXPECT_EQ(t.rpc_port, 41234);
  t.reset("node.log");
  EXPECT_FALSE(t.rpc_port);
}

TEST_F(LogScan, MarkersSplitAcrossReadsAndALastLineWithoutLineFeed) {
  scan();  // no log yet: nothing changes
  EXPECT_FALSE(t.rebuilding);
  append("[tip] set_tip: height=1\n[reorg] recovery fallback: rebuil");
  scan();
  EXPECT_FALSE(t.rebuilding);  // set_tip before a fallback doesn't count; half a marker waits
  EXPECT_EQ(t.blocks, 0u);
  // Completes the split marker, then adds the total, one whole set_tip line and half of another,
  // so blocks is 1 and not 2.
  append("ding from stored blocks\n[reorg] rebuild: replaying 5000 blocks from height 0\n[tip] set_tip: 2\n[tip] set_");
  scan();
  EXPECT_TRUE(t.rebuilding);
  EXPECT_EQ(t.total, 5000u);
  EXPECT_EQ(t.blocks, 1u);
  append("tip: 3");
  scan();
  EXPECT_EQ(t.blocks, 1u);  // counted only once its line feed is written
  append("\r\n");
  scan();
  EXPECT_EQ(t.blocks, 2u);
  scan();
  EXPECT_EQ(t.blocks, 2u);  // each line once

  // A second fallback starts again from 0 with no total.
  append("[reorg] recovery fallback: rebuilding\n[tip] set_tip: 4\n");
  scan();
  EXPECT_EQ(t.blocks, 1u);
  EXPECT_FALSE(t.total);
  EXPECT_EQ(message(), "1 blocks so far.");
}

TEST_F(LogScan, ReplayingTotals) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"[reorg] rebuild: replaying 5000 blocks", 5000},
      {"[reorg] rebuild: replaying +42", 42},
      {"[reorg] rebuild: replaying many blocks", std::nullopt},
      {"[reorg] rebuild: replaying -5 blocks", std::nullopt},
      {"[reorg] rebuild: replaying + blocks", std::nullopt},
      {"[reorg] rebuild: replaying ", std::nullopt},
      {"[reorg] rebuild: replaying 18446744073709551616", std::nullopt},
      {"[reorg] rebuild: replaying 18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    // The stale 7 tells a line that clears the total from one that is ignored: "replaying many
    // blocks" must leave nullopt, not 7. 2^64 doesn't fit the type and clears it too, instead of
    // wrapping to 0.
    t.total = 7;
    apply_log_line(t, c.line);
    EXPECT_EQ(t.total, c.total) << c.line;
  }
  t.total = 7;
  apply_log_line(t, "[reorg] rebuild: replaying");  // shorter than the marker: no match
  EXPECT_EQ(t.total, 7u);
}

TEST_F(LogScan, ProgressLines) {
  apply_log_line(t, "[reorg] recovery fallback: rebuilding");
  apply_log_line(t, "[reorg] rebuild: replaying 5000");
  t.blocks = 1234;
  auto r = rebuild_report(t);
  ASSERT_TRUE(r);
  // 1234 / 5000 is 0.2468; the percentage is cut, not rounded, so it reads 24% and not 25%.
  EXPECT_EQ(r->message, std::string(kRebuildParagraph) + "Block 1,234 of 5,000 (24%).");
  EXPECT_EQ(kRebuildParagraph.size(), 171u);
  EXPECT_DOUBLE_EQ(*r->progress, 0.2468);

  apply_log_line(t, "[reorg] rebuild: replaying words");
  EXPECT_EQ(message(), "1,234 blocks so far.");
  EXPECT_FALSE(rebuild_report(t)->progress);

  t.total = 1234;  // reached: nothing to report
  EXPECT_FALSE(rebuild_report(t));
  t.total = 0;  // a total of 0: no progress message at all
  EXPECT_FALSE(rebuild_report(t));
}

// With a limit of 64 bytes the first line, 38 bytes with its line feed, fits in one read, but the
// 200 x's don't. A scan that waited for their line feed would read the same bytes again each time
// and never reach the lines after them.
TEST_F(LogScan, ALineLongerThanTheScanLimitDoesNotStallProgress) {
  append("[reorg] recovery fallback: rebuilding\n" + std::string(200, 'x'));
  scan(64);
  EXPECT_TRUE(t.rebuilding);
  for (int i = 0; i < 5; ++i) scan(64);  // the long line is read past, piece by piece
  append(std::string(30, 'y') + "\n[tip] set_tip: 1\n[tip] set_tip: 2\n");
  for (int i = 0; i < 5; ++i) scan(64);
  EXPECT_EQ(t.blocks, 2u);
  // A log line starting with a marker but too long to read whole is skipped, not counted.
  append("[tip] set_tip:" + std::string(100, 'z') + "\n[tip] set_tip: 3\n");
  for (int i = 0; i < 5; ++i) scan(64);
  EXPECT_EQ(t.blocks, 3u);
}

// Returns the raw status from waitpid, not an exit code. The child leaves by _exit, since it must
// not go on into the parent's tests, run the parent's exit handlers or flush its copied buffers.
int wait_status_of(const std::function<void()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(ExitStatusText, CodesAndSignals) {
  EXPECT_EQ(exit_status_text(wait_status_of([] { _exit(3); })), "exit status: 3");
  EXPECT_EQ(exit_status_text(wait_status_of([] { _exit(0); })), "exit status: 0");
  EXPECT_EQ(exit_status_text(wait_status_of([] { raise(SIGKILL); })), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(wait_status_of([] { raise(SIGTERM); })), "signal: 15 (SIGTERM)");
}

TEST(LastLogLines, TheLastTwelveUntilALineThatIsNotText) {
  testing::TempDir dir;
  fs::path log = dir.path / "node.log";
  EXPECT_EQ(last_log_lines(log), "");  // no log
  {
    std::ofstream out(log, std::ios::binary);
    for (int i = 1; i <= 20; ++i) out << "line " << i << (i % 2 ? "\r\n" : "\n");
    out << "last without line feed";
  }
  std::string want;
  for (int i = 10; i <= 20; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(last_log_lines(log), want + "last without line feed");
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    // The byte 0xff can't occur in UTF-8. Reading ends at that line, so the readable line after it
    // is left out as well.
    out << "\nbad \xff line\nafter it\n";
  }
  EXPECT_EQ(last_log_lines(log), want + "last without line feed");
}

}  // namespace
}  // namespace quorvel
