#include "main/app/quit.h"

#include <thread>

#include "main/base/tasks.h"
#include "main/shell/shell.h"

namespace quorvel {

namespace {

// The orderly end: the main window forward (when asked), the phase stopping, and a thread that
// stops the node and then ends the application.
void begin_stop_and_exit(Context& ctx, bool show_main) {
  if (show_main) show_main_window(ctx.shell);
  std::shared_ptr<Node> node = ctx.state.node;
  node->set(NodePhase::stopping, std::string(kStopping));
  ctx.shell.emit("node-changed", nullptr);
  Shell& shell = ctx.shell;
  node->stop_began();
  std::thread([&shell, node] {
    run_guarded("quit", [&] { stop_node(*node); });
    shell.exit(0);
    node->stop_ended();
  }).detach();
}

}  // namespace

void request_quit(Context& ctx) {
  if (!ctx.state.node->has_child()) {
    ctx.shell.exit(0);
    return;
  }
  begin_stop_and_exit(ctx, true);
}

void on_exit_request(Context& ctx) {
  if (!ctx.state.node->has_child()) {
    ctx.shell.exit(0);
    return;
  }
  begin_stop_and_exit(ctx, false);
}

Answer quit_app(Context& ctx, const Call&, const Args&) {
  request_quit(ctx);
  return Answer::none();
}

}  // namespace quorvel
