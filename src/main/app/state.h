#pragma once
// The application's shared state, created once at start-up before anything else, and what
// the application's own commands and handlers are given to reach it and the platform.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "main/base/json.h"
#include "main/base/tasks.h"
#include "main/node/node.h"
#include "main/shell/commands.h"
#include "main/sites/sites.h"

namespace quorvel {

class Shell;

// What the approval window shows, and whether the main window was showing when the first
// question of a series came. One lock for both, so two asks at once can't both count as
// the first of a series.
struct AskWindow {
  std::mutex mu;
  std::optional<json> ask;
  bool from_main = false;
};

// Start-up's slow steps (the node's start, the sites' servers) run off the main thread;
// this tells when they are done.
class StartupDone {
 public:
  void mark();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct AppState {
  std::shared_ptr<Node> node = std::make_shared<Node>();
  Sites sites;
  AskWindow ask_window;
  StartupDone startup;
};

struct Runtime {
  TaskPool tasks;       // the asynchronous commands
  TaskPool blocking;    // blocking work handed off by those commands
  SerialWorker store;   // the site store's commands, one at a time in arrival order
};

// Lives as long as the process: asynchronous tasks and server threads hold it.
struct Context {
  Context(Shell& shell, AppState& state, Runtime& runtime) : shell(shell), state(state), runtime(runtime) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Shell& shell;
  AppState& state;
  Runtime& runtime;
  SitesContext sites{shell, state.sites};

  // Every subsystem's commands in one table, joined at the first call (after start-up has
  // put the node and the asks that the commands close over in place).
  const CommandList& commands();

 private:
  std::once_flag joined_;
  CommandList commands_;
};

}  // namespace quorvel
