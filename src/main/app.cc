#include "app.h"

#include <cstdio>

#include "markers.h"
#include "shell.h"

namespace quorvel {

void setup_app(Context& ctx) {
  // This desktop has no Dock and no accessory activation policy: a window-less
  // application simply shows nothing in the task list, so there is nothing to set.

  // The tray icon is built visible, then hidden when `no-tray` exists.
  if (auto tray = ctx.shell.build_tray(); !tray) {
    std::fprintf(stderr, "[app] no menu bar icon: %s\n", tray.error().c_str());
  } else {
    ctx.shell.set_tray_visible(tray_wanted(ctx.shell));
  }
}

}  // namespace quorvel
