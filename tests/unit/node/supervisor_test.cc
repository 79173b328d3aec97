// The supervisor with the stand-in node program: real processes, real loopback ports.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/node/peers.h"
#include "main/settings/lists.h"
#include "node/supervisor_fixture.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Supervisor;
using testing::children;
using testing::eventually;
using testing::Occupier;
using testing::open_descriptors;
using testing::read_file;

// Follows one node through its whole life. start() returns while the phase is still starting; the
// watcher moves it to running later, so the test has to wait for that.
TEST_F(Supervisor, StartsThenRunsAndStopsWhenAsked) {
  ASSERT_TRUE(start());
  NodeStatus s = node().status();
  EXPECT_EQ(s.phase, NodePhase::starting);
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.rpc, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.datadir, node_dir.string());
  EXPECT_TRUE(fs::exists(node_dir / "genesis.bin"));
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; })) << log();
  // The watcher sets the phase, then emits: the event may come a moment after the phase.
  EXPECT_TRUE(eventually([&] { return changes() >= 1; }));

  std::string text = log();
  std::string args = "node --datadir " + (node_dir / "db").string() + " --rpc 127.0.0.1:" + std::to_string(port) +
                     " --genesis " + (node_dir / "genesis.bin").string() +
                     " --p2p-listen /ip4/0.0.0.0/tcp/17999 --rpc-allow-any-origin --stop-on-stdin-close --bootnodes " +
                     load_bootnodes(node_dir);
  EXPECT_NE(text.find("[zel] stand-in node program: " + args + "\n"), std::string::npos) << text;
  // The child has only its three standard streams: a descriptor of the application that leaked
  // into it would be listed here.
  EXPECT_NE(text.find("[zel] open descriptors at start: 0 1 2\n"), std::string::npos) << text;

  int before = changes();
  stop_node(node());
  EXPECT_EQ(phase(), NodePhase::stopped);
  EXPECT_FALSE(node().has_child());
  // Closing the child's standard input is the request to stop, and the log shows that the node
  // ended by itself and wasn't killed.
  EXPECT_NE(log().find("[zel] standard input closed; stopping\n[zel] stopped\n"), std::string::npos) << log();
  // 150 ms is three of the fixture's 50 ms watch periods, enough for a watcher that took the stop
  // for a crash to set the phase to failed.
  std::this_thread::sleep_for(150ms);  // the watcher has looked again by now
  EXPECT_EQ(phase(), NodePhase::stopped);
  EXPECT_EQ(changes(), before);  // a stop emits nothing
  EXPECT_TRUE(children().empty());
}

// The other server only listens and never accepts or answers; the system completes the connection
// for it, and that is enough to count as a node. The start succeeds without a child and without a
// log.
TEST_F(Supervisor, AnotherServerOnThePortIsElsewhere) {
  Occupier other(port, true);
  ASSERT_TRUE(start());
  NodeStatus s = node().status();
  EXPECT_EQ(s.phase, NodePhase::elsewhere);
  EXPECT_EQ(s.message, "Another node is already running on this computer. Showing that one.");
  EXPECT_EQ(s.rpc, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.datadir, node_dir.string());
  EXPECT_FALSE(node().has_child());
  EXPECT_FALSE(fs::exists(node_dir / "node.log"));

  // A restart has nothing to stop and finds the other node again.
  EXPECT_EQ(run("restart").value, nullptr);
  EXPECT_EQ(phase(), NodePhase::elsewhere);
  EXPECT_FALSE(node().has_child());
}

TEST_F(Supervisor, StartFailures) {
  {
    // The socket is closed at the end of this block, which frees the port for the starts below.
    Occupier bound(port, false);  // bound, not listening: nothing answers
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Something else is using 127.0.0.1:" + std::to_string(port) + ", the address the node needs.");
    EXPECT_EQ(node().status().datadir, node_dir.string());  // set before the port test
  }
  shell.exe = tmp.path;
  auto missing = start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The node program is missing from the app (" + (tmp.path / "zel").string() + ").");

  shell.exe = QUORVEL_BUILD_DIR;
  setenv("ZEL_TEST_GENESIS_FAIL", "1", 1);
  // The child inherits the environment, so the variable reaches the genesis command, and what that
  // command printed ends up in the error, line feed included.
  auto genesis = start();
  ASSERT_FALSE(genesis);
  EXPECT_EQ(genesis.error(), "Making the genesis block failed: genesis: refused (ZEL_TEST_GENESIS_FAIL is set)\n");
  EXPECT_FALSE(fs::exists(node_dir / "genesis.bin"));
  EXPECT_EQ(phase(), NodePhase::none);  // the caller sets "failed"

  // A genesis file that is there is never made again.
  { std::ofstream(node_dir / "genesis.bin") << "kept"; }
  // ZEL_TEST_GENESIS_FAIL is still set, so this start can succeed only if the genesis command
  // isn't run at all.
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(node_dir / "genesis.bin"), "kept");

  shell.data.reset();
  EXPECT_EQ(start().error(), "no data folder");
}

// A plain start_node hands its error back and leaves the phase alone. At setup the failure has to
// be found in the status instead, as the phase failed with the same text as its message.
TEST_F(Supervisor, SetupRecordsAFailedStart) {
  shell.exe = tmp.path;
  start_node_at_setup(shell, node_ptr);
  EXPECT_EQ(phase(), NodePhase::failed);
  EXPECT_EQ(node().status().message, "The node program is missing from the app (" + (tmp.path / "zel").string() + ").");
}

TEST_F(Supervisor, ExitsByItselfAreFailuresWithTheLastLogLines) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool kill_from_outside;
    std::string status;
  } cases[] = {
      {{{"ZEL_TEST_EXIT_AFTER_MS", "100"}, {"ZEL_TEST_EXIT_CODE", "3"}}, false, "exit status: 3"},
      {{{"ZEL_TEST_EXIT_AFTER_MS", "100"}, {"ZEL_TEST_EXIT_SIGNAL", "15"}}, false, "signal: 15 (SIGTERM)"},
      {{}, true, "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    for (auto [k, v] : c.env) setenv(k, v, 1);
    // Thirty lines give the log more than the twelve that the failure message quotes.
    setenv("ZEL_TEST_CHATTER", "30", 1);
    int before = changes();
    ASSERT_TRUE(start());
    if (c.kill_from_outside) {
      // Killing earlier could cut the chatter short and leave fewer lines in the log than the
      // message should quote.
      ASSERT_TRUE(eventually([&] { return log().find("chatter line 30\n") != std::string::npos; }));
      kill(pid(), SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return phase() == NodePhase::failed; })) << c.status;
    std::string lines = last_log_lines(node_dir / "node.log");
    // Eleven line feeds are twelve lines, as the last one comes without its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 11);
    EXPECT_EQ(node().status().message, "The node stopped (" + c.status + ").\n\n" + lines);
    // The failure is told after the phase is set, a moment later.
    EXPECT_TRUE(eventually([&] { return changes() > before; })) << c.status;
    EXPECT_FALSE(node().has_child());
    // The next case's child would inherit these and, in the last case, exit by itself before the
    // kill from outside.
    for (auto [k, v] : c.env) unsetenv(k);
  }
  EXPECT_TRUE(children().empty());
}

TEST_F(Supervisor, EachStartKeepsThePreviousLog) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  stop_node(node());
  // Read only after the stop, because the node still writes its closing lines while it stops.
  std::string first = log();
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(node_dir / "node.previous.log"), first);
}

// The port the node's log says it took, 0 before it says so.
std::uint16_t served_port(const std::string& log) {
  constexpr std::string_view mark = "[zel] serving REST on 127.0.0.1:";
  auto at = log.find(mark);
  // stoul stops at the first character that is no digit, so the rest of the log after the port
  // does no harm.
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(log.substr(at + mark.size())));
}

TEST_F(Supervisor, ANodeOnPortZeroReportsThePortItBoundAndTakesANewOneAtARestart) {
  port = 0;
  // SetUp has already built a node with a free port, and use() copies the port into the settings,
  // so a new node is needed for the 0 to count.
  use({});
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; })) << log();
  std::uint16_t first = served_port(log());
  ASSERT_NE(first, 0) << log();
  EXPECT_EQ(node().status().rpc, "http://127.0.0.1:" + std::to_string(first));
  EXPECT_TRUE(rpc_port_answers(first));
  // The command line still says 0, so the real port can only be learned from the node's log.
  EXPECT_NE(log().find(" --rpc 127.0.0.1:0 "), std::string::npos) << log();

  ASSERT_FALSE(run("restart").is_error());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; })) << log();
  // The two ports aren't compared, since the system may hand out the same one again. What counts
  // is that the status follows the new log.
  std::uint16_t second = served_port(log());
  ASSERT_NE(second, 0) << log();
  EXPECT_EQ(node().status().rpc, "http://127.0.0.1:" + std::to_string(second));
  EXPECT_TRUE(rpc_port_answers(second));
}

TEST_F(Supervisor, ARebuildShowsGrowingProgressAndAStopDuringItKillsAtOnce) {
  NodeSettings s;
  // use() shortens only the default of 120 s, so 60 s stays. A stop that waited for the deadline
  // or for the node's own 30 s would then miss the 10 s limit below.
  s.stop_deadline = 60s;
  use(s);
  setenv("ZEL_TEST_REBUILD", "400", 1);
  // 400 blocks at 10 ms each take about 4 s, which leaves the watcher, looking every 50 ms, many
  // chances to see progress grow.
  setenv("ZEL_TEST_BLOCK_MS", "10", 1);
  setenv("ZEL_TEST_STOP_MS", "30000", 1);  // its own stop would take far longer than a kill
  ASSERT_TRUE(start());
  std::vector<double> seen;
  ASSERT_TRUE(eventually([&] {
    auto p = node().status().progress;
    // Only a value above the last one is kept, so three entries mean that progress really rose and
    // wasn't just read three times.
    if (p && (seen.empty() || *p > seen.back())) seen.push_back(*p);
    return seen.size() >= 3;
  }));
  EXPECT_LT(seen.back(), 1.0);
  std::string message = node().status().message;
  EXPECT_TRUE(message.starts_with(std::string(kRebuildParagraph) + "Block ")) << message;
  EXPECT_NE(message.find(" of 400 ("), std::string::npos) << message;

  auto began = std::chrono::steady_clock::now();
  stop_node(node());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(phase(), NodePhase::stopped);
  EXPECT_EQ(log().find("[zel] stopped"), std::string::npos);  // killed, not stopped by itself
  EXPECT_TRUE(children().empty());
}

// Once the rebuild is over, the message and progress are cleared and a stop waits again: the
// node's 300 ms are well within the fixture's 10 s deadline.
TEST_F(Supervisor, AFinishedRebuildRunsAndStopsGently) {
  setenv("ZEL_TEST_REBUILD", "20", 1);
  setenv("ZEL_TEST_BLOCK_MS", "5", 1);
  setenv("ZEL_TEST_STOP_MS", "300", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  EXPECT_EQ(node().status().message, "");
  EXPECT_FALSE(node().status().progress);
  stop_node(node());
  EXPECT_NE(log().find("[zel] stopped"), std::string::npos);  // waited for, not killed
}

TEST_F(Supervisor, ANodeThatIgnoresItsInputIsKilledAtTheDeadline) {
  NodeSettings s;
  s.stop_deadline = 1s;
  use(s);
  setenv("ZEL_TEST_IGNORE_STDIN", "1", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  // Taken before the stop, because pid() gives -1 once the child is gone.
  pid_t p = pid();
  auto began = std::chrono::steady_clock::now();
  stop_node(node());
  // The lower bound shows that the node got its full second before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(phase(), NodePhase::stopped);
  EXPECT_NE(log().find("ignoring it"), std::string::npos);
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists, so -1
  // also proves that the child was waited for.
  EXPECT_EQ(kill(p, 0), -1);  // gone and reaped
  EXPECT_TRUE(children().empty());
}

TEST_F(Supervisor, TwentyRestartsLeaveNoZombieAndNoDescriptors) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  // Counted while a node runs, so what the application holds open for one live child is part of
  // the number. The last count is also taken with a node running, or the two couldn't be equal.
  std::size_t fds = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    Answer a = run("restart");
    ASSERT_FALSE(a.is_error()) << a.data;
    // The loop doesn't wait for running, so most restarts may hit a node that is still starting.
    EXPECT_EQ(phase(), NodePhase::starting);
  }
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  // The old watchers end within a watch period.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == fds; })) << open_descriptors() << " != " << fds;
  auto kids = children();
  ASSERT_EQ(kids.size(), 1u);  // the running node, nothing else
  EXPECT_EQ(kids[0].first, pid());
  EXPECT_NE(kids[0].second, 'Z');
  EXPECT_NE(log().find("[zel] open descriptors at start: 0 1 2\n"), std::string::npos);
}

TEST_F(Supervisor, RestartsAndAddedPeersAtOnceLeaveOneNodeAndEveryPeer) {
  ASSERT_TRUE(start());
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      if (i % 2) return run("restart");
      return run("add_peer", {{"addr", "/ip4/192.0.2.20" + std::to_string(i) + "/tcp/17999/p2p/" + std::string(52, 'Q')}});
    }));
  }
  // get() waits for each thread, so the children and the file are looked at only after all six are
  // done.
  for (auto& a : answers) EXPECT_FALSE(a.get().is_error());
  EXPECT_EQ(children().size(), 1u);
  std::string peers = read_file(node_dir / "added-peers.txt");
  for (int i : {0, 2, 4}) EXPECT_NE(peers.find("/ip4/192.0.2.20" + std::to_string(i) + "/"), std::string::npos) << peers;
}

TEST_F(Supervisor, AddPeerTexts) {
  std::string a = "/ip4/192.0.2.99/tcp/17999/p2p/" + std::string(52, 'A');
  std::string b = "/dns4/peer.example/tcp/18000/p2p/" + std::string(52, 'B');
  fs::path file = node_dir / "added-peers.txt";
  const std::string header = "# Peers added in the app's window, one per line. The node dials these at every start.\n";

  EXPECT_EQ(run("add_peer", {{"addr", "/ip4/1.2.3.4/tcp/0/p2p/x"}}).data,
            "That isn't a peer's address. It looks like /ip4/1.2.3.4/tcp/17999/p2p/12D3Koo…");
  // The node folder is not created here.
  EXPECT_EQ(run("add_peer", {{"addr", a}}).data, "Can't save it: No such file or directory");

  // In the phase failed: the file is written and the node starts.
  fs::create_directories(node_dir);
  // Set by hand, with no child behind it: adding a peer must start the node from this phase too,
  // not only restart a running one.
  node().set(NodePhase::failed, "earlier");
  EXPECT_EQ(run("add_peer", {{"addr", "  " + a + "\t"}}).value, "Added. Your node restarted and is connecting to it.");
  EXPECT_EQ(read_file(file), header + a + "\n");
  EXPECT_EQ(phase(), NodePhase::starting);
  EXPECT_TRUE(node().has_child());
  // 17 built-in peers and the one just added make 18, so the new start has read the file.
  ASSERT_TRUE(eventually([&] { return log().find("[zel] bootnodes: 18\n") != std::string::npos; })) << log();

  EXPECT_EQ(run("add_peer", {{"addr", a}}).value, "Your node already knows that peer.");
  std::vector<std::string> builtin;
  peer_lines(builtin_peers_text(), builtin);
  // This peer isn't in the file, so the built-in list has to be searched as well.
  EXPECT_EQ(run("add_peer", {{"addr", builtin[5]}}).value, "Your node already knows that peer.");
  EXPECT_EQ(read_file(file), header + a + "\n");

  // Hand-edited: a comment holding the address is no duplicate, and a last line without
  // a line feed keeps its own line.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "#" << b << "\r\n" << a; }
  EXPECT_EQ(run("add_peer", {{"addr", b}}).value, "Added. Your node restarted and is connecting to it.");
  // The old bytes stay as they were, CR included. A line feed is put in after a, or the two
  // addresses would run together, and no header is added to a file that already has text.
  EXPECT_EQ(read_file(file), "#" + b + "\r\n" + a + "\n" + b + "\n");

  // Another node answers in our place: saved, nothing restarted.
  stop_node(node());
  // The phase is set by hand, as no other server listens here. With it, adding a peer only writes
  // the file.
  node().set(NodePhase::elsewhere, "");
  std::string c = "/ip6/::1/tcp/17999/p2p/" + std::string(52, 'C');
  EXPECT_EQ(run("add_peer", {{"addr", c}}).value, "Saved. The app's own node will use it when it runs.");
  EXPECT_FALSE(node().has_child());
  EXPECT_EQ(read_file(file).substr(read_file(file).size() - c.size() - 1), c + "\n");

  shell.data.reset();
  EXPECT_EQ(run("add_peer", {{"addr", a}}).data, "no data folder");
}

// The old node is stopped before the new start is tried, so a failed start leaves no node at all.
// Unlike start() alone, the command also records the failure in the status.
TEST_F(Supervisor, RestartFailureIsTheStartsText) {
  ASSERT_TRUE(start());
  shell.exe = tmp.path;
  Answer a = run("restart");
  std::string text = "The node program is missing from the app (" + (tmp.path / "zel").string() + ").";
  EXPECT_EQ(a.data, text);
  EXPECT_EQ(phase(), NodePhase::failed);
  EXPECT_EQ(node().status().message, text);
  EXPECT_TRUE(children().empty());
}

TEST_F(Supervisor, TheEndOfTheApplicationWaitsForARestartUnderWay) {
  // The slow stop keeps the phase at stopping for about 300 ms, long enough for the test to see it
  // and to end the application in the middle of the restart.
  setenv("ZEL_TEST_STOP_MS", "300", 1);
  ASSERT_TRUE(start());
  auto restarting = std::async(std::launch::async, [this] { return run("restart"); });
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::stopping; }));
  // The restart is inside its stop and has its start still ahead. Ending without waiting for it
  // could let that start leave a child behind.
  stop_node_at_exit(node());
  EXPECT_FALSE(restarting.get().is_error());
  EXPECT_FALSE(node().has_child());
  EXPECT_TRUE(children().empty());
  // Nothing starts any more once the application ends.
  EXPECT_FALSE(run("restart").is_error());
  // The restart above reports no error, yet it must leave no child.
  EXPECT_FALSE(node().has_child());
}

}  // namespace
}  // namespace quorvel
