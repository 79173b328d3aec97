#pragma once
// The application's state with a recording shell, for the application's tests.
#include <future>
#include <memory>

#include "main/app/dispatch.h"
#include "main/app/state.h"
#include "shell/fake_shell.h"

namespace quorvel::testing {

struct Fixture {
  FakeShell shell;
  AppState state;
  // Workers outlive a test's scope, as they outlive everything in the application.
  Runtime& runtime = *new Runtime;
  Context ctx{shell, state, runtime};
};

// Runs a command as a window would, waiting for one that runs elsewhere to answer.
inline Answer run_command(Fixture& f, const std::string& name, json args = json::object()) {
  Call c;
  c.name = name;
  c.payload = std::move(args);
  auto done = std::make_shared<std::promise<Answer>>();
  if (!handle_command(f.ctx, c, [done](Answer a) { done->set_value(std::move(a)); })) return Answer::error("not handled");
  return done->get_future().get();
}

}  // namespace quorvel::testing
