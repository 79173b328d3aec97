#pragma once
// Handing work to the GTK main loop from any thread.
#include <functional>

#include <glib.h>

namespace quorvel {

// Runs `fn` on the main loop; at once when already there.
inline void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quorvel
