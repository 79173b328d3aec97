// Quitting with the stand-in node program: every way out stops the node first.
#include "main/app/quit.h"

#include <gtest/gtest.h>

#include "main/app/windows.h"
#include "node/supervisor_fixture.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using testing::children;
using testing::eventually;

struct Quitting : testing::Supervisor {
  AppState state;
  // Workers outlive a test's scope, as they outlive everything in the application.
  Runtime& runtime = *new Runtime;
  Context ctx{shell, state, runtime};
  void SetUp() override {
    Supervisor::SetUp();
    state.node = node_ptr;
  }
};

TEST_F(Quitting, QuittingStopsTheNodeThenExits) {
  // Nothing held: the application ends at once, without the main window.
  request_quit(ctx);
  EXPECT_EQ(shell.calls_now(), std::vector<std::string>{"exit 0"});

  shell.calls.clear();
  shell.exit_code = -1;
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return phase() == NodePhase::running; }));
  int before = changes();
  request_quit(ctx);
  EXPECT_EQ(phase(), NodePhase::stopping);
  EXPECT_EQ(node().status().message, "Stopping the node…");
  EXPECT_GT(changes(), before);
  ASSERT_TRUE(eventually([&] { return shell.exit_code == 0; }));
  EXPECT_EQ(shell.calls_now(), (std::vector<std::string>{"unhide_app", "unminimise_window main", "show_window main",
                                                     "focus_window main", "exit 0"}));
  EXPECT_EQ(phase(), NodePhase::stopped);
  EXPECT_NE(log().find("[zel] standard input closed; stopping"), std::string::npos);
  node().wait_for_stops();
  EXPECT_TRUE(children().empty());
}

TEST_F(Quitting, AnExitRequestWithoutCodeIsHeldBackUntilTheNodeStopped) {
  setenv("ZEL_TEST_STOP_MS", "300", 1);
  ASSERT_TRUE(start());
  on_exit_request(ctx);
  EXPECT_EQ(phase(), NodePhase::stopping);
  EXPECT_EQ(shell.exit_code, -1);  // held back
  ASSERT_TRUE(eventually([&] { return shell.exit_code == 0; }));
  EXPECT_EQ(shell.calls_now(), std::vector<std::string>{"exit 0"});  // no window comes forward
  EXPECT_NE(log().find("[zel] stopped"), std::string::npos);
}

TEST_F(Quitting, ClosingAWindowWithTheTrayOff) {
  fs::create_directories(*shell.data);
  { std::ofstream(*shell.data / "no-tray"); }
  ASSERT_TRUE(start());
  // A node is held: the close is refused and the application quits through the stop.
  EXPECT_EQ(on_close_request(ctx, "main"), Close::Refuse);
  ASSERT_TRUE(eventually([&] { return shell.exit_code == 0; }));
  EXPECT_EQ(phase(), NodePhase::stopped);
  node().wait_for_stops();

  // Nothing held: the window closes, and with `main` gone nothing could reach the
  // application any more, so it ends.
  shell.calls.clear();
  EXPECT_EQ(on_close_request(ctx, "main"), Close::Allow);
  EXPECT_EQ(shell.calls_now(), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace quorvel
