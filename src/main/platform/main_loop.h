#pragma once
// Handing work to the GTK main loop from any thread.
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <glib.h>

namespace quorvel {

// Runs `fn` on the main loop; at once when already there.
inline void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          // Nothing may unwind through the main loop's C frames.
          std::fprintf(stderr, "[main] a task on the main loop failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[main] a task on the main loop failed\n");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main loop and waits for its value; at once when already there. The
// windows are only ever touched from the main loop.
template <class F>
auto on_main_sync(F fn) -> decltype(fn()) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  on_main([done, fn] {
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    } catch (...) {
      // The waiting thread gets the exception, never a wait without end.
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace quorvel
