#pragma once
// The five shared objects, created once at start-up before anything else, and what every
// command and handler is given to reach them and the platform.
#include <memory>

#include "main/sites/asks.h"
#include "main/node/node.h"
#include "main/sites/sites.h"

namespace quorvel {

class Shell;
struct Runtime;

struct AppState {
  std::shared_ptr<Node> node = std::make_shared<Node>();
  Sites sites;
  std::shared_ptr<Asks> asks = std::make_shared<Asks>();
  AskShown shown;
  AskFromMain from;
};

// Lives as long as the process: asynchronous tasks and server threads hold it.
struct Context {
  Shell& shell;
  AppState& state;
  Runtime& runtime;
};

}  // namespace quorvel
