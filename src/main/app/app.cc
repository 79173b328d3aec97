#include "main/app/app.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "main/app/markers.h"
#include "main/base/tasks.h"
#include "main/http/server.h"
#include "main/node/node.h"
#include "main/shell/shell.h"
#include "main/sites/names_server.h"
#include "main/sites/site_store.h"
#include "main/sites/sites.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// The carried site on its own port, when the resources folder holds it.
void start_carried_site(Context& ctx) {
  auto resources = ctx.shell.resources_dir();
  if (!resources) return;
  fs::path folder = *resources / "brackenmoor";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / "index.html", ec))) return;
  std::thread([folder, doors = ctx.state.sites.doors] {
    run_guarded("site", [&] { serve_bundled_site(folder, doors); });
  }).detach();
}

// Every recorded site whose files are here, in the order of the names.
void serve_recorded_sites(Context& ctx) {
  auto dir = sites_dir(ctx.shell);
  if (!dir) return;
  std::error_code ec;
  for (const auto& [name, entry] : load_sites(*dir)) {
    if (fs::is_regular_file(*dir / entry.cid / "index.html", ec)) (void)serve_site(*dir, ctx.state.sites, name, entry.cid);
  }
}

}  // namespace

void start_core(Context& ctx) {
  static std::once_flag once;
  std::call_once(once, [&ctx] {
    // A client that leaves mid-answer, or a child that closes its pipe, is an error on
    // that one socket or pipe, never the end of the application.
    http::ignore_sigpipe();
    // The usual desktop limit of 1,024 open files is soon reached by a browser's connections.
    http::raise_open_file_limit();
    std::thread([&ctx] { run_guarded("names", [&] { run_name_server(ctx.sites); }); }).detach();
  });
}

void start_in_background(Context& ctx) {
  start_core(ctx);
  // The node's start probes its port and may make the genesis block, and the recorded
  // sites' servers read the store: none of that holds up the window.
  std::thread([&ctx] {
    run_guarded("start-up", [&] {
      start_node_at_setup(ctx.shell, ctx.state.node);
      // The window may have asked before the start was made: it asks again.
      ctx.shell.emit("node-changed", nullptr);
      start_carried_site(ctx);
      serve_recorded_sites(ctx);
    });
    ctx.state.startup.mark();
  }).detach();
}

void build_tray(Context& ctx) {
  // This desktop has no Dock and no accessory activation policy: a window-less
  // application simply shows nothing in the task list, so there is nothing to set.

  // The tray icon is built visible, then hidden when `no-tray` exists.
  if (auto tray = ctx.shell.build_tray(); !tray) {
    std::fprintf(stderr, "[app] no menu bar icon: %s\n", tray.error().c_str());
  } else {
    ctx.shell.set_tray_visible(tray_wanted(ctx.shell));
  }
}

void setup_app(Context& ctx) {
  start_in_background(ctx);
  build_tray(ctx);
}

}  // namespace quorvel
