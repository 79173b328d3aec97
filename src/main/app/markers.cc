/*
 * Keeps two yes-or-no facts as empty files in the data folder and answers the page commands that
 * read or change them, along with one that opens the node's folder. Each command asks data_path
 * for its marker and must cope with getting none. set_tray changes the marker first and the icon
 * second, so a failed write leaves the icon as it was.
 */
#include "main/app/markers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/app/autostart.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {
// Every stat failure counts as absent, not just a missing file.
bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Result<void> write_empty(const fs::path& p) {
  // An existing marker is opened and emptied, so writing it twice succeeds.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(std::strerror(errno));
  ::close(fd);
  return {};
}
}  // namespace

bool tray_wanted(const Shell& shell) {
  auto marker = data_path(shell, "no-tray");
  // Without a data folder there is no marker to read, and the icon is shown.
  return !marker || !present(*marker);
}

Answer tray_shown(Context& ctx, const Call&, const Args&) { return Answer::of(tray_wanted(ctx.shell)); }

Answer set_tray(Context& ctx, const Call&, const Args& args) {
  auto marker = data_path(ctx.shell, "no-tray");
  if (!marker) return Answer::error("no data folder");
  bool on = args.boolean("on");
  // On removes the marker, and one already gone (ENOENT) is fine; off creates it.
  if (on) {
    // A marker that stays would hide the icon again at the next start; say so rather
    // than report success.
    if (::unlink(marker->c_str()) != 0 && errno != ENOENT) return Answer::error(std::strerror(errno));
  } else if (auto w = write_empty(*marker); !w) {
    return Answer::error(w.error());
  }
  ctx.shell.set_tray_visible(on);
  return Answer::none();
}

Answer first_run(Context& ctx, const Call&, const Args&) {
  auto marker = data_path(ctx.shell, "first-run-done");
  // Without a data folder this is never reported as a first run, since it couldn't be noted.
  if (!marker || present(*marker)) return Answer::of(false);
  std::error_code ec;
  // The folder may not exist yet at a first start. Passing ec keeps a file system error from
  // throwing.
  fs::create_directories(marker->parent_path(), ec);
  (void)write_empty(*marker);
  (void)Autostart::for_this_app().enable();
  return Answer::of(true);
}

Answer open_data_folder(Context& ctx, const Call&, const Args&) {
  std::string folder = ctx.state.node->status().datadir;
  // An empty path would open the working folder; that is never the node's folder.
  if (folder.empty()) return Answer::error("The node's folder isn't known yet: the node hasn't been started.");
  return Answer::from(ctx.shell.open_path(folder));
}

}  // namespace quorvel
