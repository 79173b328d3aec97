#include "app.h"

#include "markers.h"
#include "node.h"
#include "shell.h"

namespace quorvel {

void setup_app(Context& ctx) {
  start_node_at_setup(ctx.shell, ctx.state.node);
  // The tray icon exists by now (the shell builds it); `no-tray` decides whether it shows.
  ctx.shell.set_tray_visible(tray_wanted(ctx.shell));
}

}  // namespace quorvel
