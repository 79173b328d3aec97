/*
 * Stores sites under the sites folder and offers that store to the windows as commands. Files from
 * site_put gather in `<cid>.part`, and site_ready or site_open moves that folder to `<cid>`
 * through move_into_place, so a site still arriving isn't mixed with the one in place. The archive
 * is kept beside it as `<cid>.car`. The lists of names, addresses and helping are loaded whole,
 * changed and written back without a lock here, so the commands that change them depend on running
 * one after another, as the table in site_commands arranges.
 */
#include "main/sites/site_commands.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/sites/asks.h"
#include "main/sites/file_serving.h"
#include "main/sites/kept_sites.h"
#include "main/sites/names_server.h"
#include "main/sites/page.h"
#include "main/base/files.h"
#include "main/sites/names.h"
#include "main/shell/shell.h"
#include "main/sites/site_store.h"
#include "main/sites/sites.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called before anything else that may set it.
Err os_error() { return err(std::strerror(errno)); }

bool is_raw(const Call& call) { return std::holds_alternative<std::string>(call.payload); }

// Creates or truncates the file and writes the bytes; a link in its place is not followed.
Result<void> write_plain(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error();
  if (!write_all(fd, bytes)) {
    // The error is taken before close(), which could overwrite errno with its own.
    Err e = os_error();
    ::close(fd);
    return e;
  }
  // Some file systems report a failed write only at close, so this result counts as part of the
  // write.
  if (::close(fd) != 0) return os_error();
  return {};
}

// A folder that already exists is no error, so it can be called before each write.
Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return err(ec.message());
  return {};
}

// Moves `<cid>.part` into place as `<cid>` when it is a folder. The site already there
// is moved aside first and put back when the move fails, so a failure loses nothing.
Result<void> move_into_place(const fs::path& dir, const std::string& cid) {
  std::error_code ec;
  fs::path part = dir / (cid + ".part"), target = dir / cid, aside = dir / (cid + ".old");
  // No `.part` folder means nothing is waiting, which counts as success. That lets site_open
  // follow site_ready for the same site without harm.
  if (!fs::is_directory(part, ec)) return {};
  fs::remove_all(aside, ec);
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // something in the way.
  bool had_old = fs::exists(fs::symlink_status(target, ec));
  // The new folder and the old one trade places in one step, so that the address is served
  // throughout: the old site until the new one is in place.
  if (had_old && ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    site_folders_changed();
    fs::remove_all(part, ec);
    return {};
  }
  // Reached when the exchange isn't possible, for example on a file system without it. The two
  // renames leave a short moment with no folder at the target.
  if (had_old) {
    fs::rename(target, aside, ec);
    if (ec) fs::remove_all(target, ec);  // can't set it aside: make room as before
  }
  fs::rename(part, target, ec);
  // Told before the result is checked, because the old folder may have been moved aside even when
  // this rename failed.
  site_folders_changed();
  if (ec) {
    std::error_code ignored;
    if (had_old) fs::rename(aside, target, ignored);
    return err(ec.message());
  }
  fs::remove_all(aside, ec);
  return {};
}

}  // namespace

Result<std::string> request_header(const Args& args, std::string_view name) {
  auto v = args.header(name);
  if (!v) return err("missing " + std::string(name));
  for (unsigned char c : *v) {
    // Bytes above 0x7E are refused too; site_put's path can still hold them because it arrives
    // percent-encoded. A bad value gives the same message as an absent header.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return err("missing " + std::string(name));
  }
  return *v;
}

bool is_site_file_path(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty-part test refuses a leading, doubled or trailing slash: "a/b/" splits into "a",
    // "b" and "", and the last one fails.
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Answer site_put(SitesContext& ctx, const Call& call, const Args& args) {
  if (!is_raw(call)) return Answer::error("expected the file's bytes");
  auto cid = request_header(args, "x-cid");
  if (!cid) return Answer::error(cid.error());
  auto raw_path = request_header(args, "x-path");
  if (!raw_path) return Answer::error(raw_path.error());
  std::string path = percent_decode_path(*raw_path);
  if (!is_cid(*cid)) return Answer::error("bad site address");
  // The decoded path is checked, not the raw header, so the rule applies to the name that will
  // really be written.
  if (!is_site_file_path(path)) return Answer::error("bad file name");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());

  fs::path top = *dir / (*cid + ".part");
  fs::path target = top / path;
  if (auto made = make_dirs(target.parent_path()); !made) return Answer::error(made.error());
  // A link inside the folder must not carry the file elsewhere.
  std::error_code ec;
  fs::path real_top = fs::canonical(top, ec), real_parent = fs::canonical(target.parent_path(), ec);
  if (ec || !path_inside(real_parent, real_top)) {
    return Answer::error("bad file name");
  }
  // The check above covers the parent folder. A link at the file's own name is left to
  // write_plain, whose O_NOFOLLOW makes the open fail.
  return Answer::from(write_plain(target, args.body()));
}

Answer site_keep_car(SitesContext& ctx, const Call& call, const Args& args) {
  if (!is_raw(call)) return Answer::error("expected the site's bytes");
  auto header = request_header(args, "x-cid");
  std::string cid = header ? *header : "";
  if (!is_cid(cid)) return Answer::error("bad site address");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());
  // The archive may be the first thing kept, so the sites folder is made here if need be.
  if (auto made = make_dirs(*dir); !made) return Answer::error(made.error());
  // Written as `<cid>.car.part`, then renamed over any archive already there.
  return Answer::from(write_file_atomic(*dir / (cid + ".car"), args.body()));
}

Answer site_ready(SitesContext& ctx, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  if (!is_cid_label(cid)) return Answer::error("bad site address");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());
  if (auto moved = move_into_place(*dir, cid); !moved) return Answer::error(moved.error());
  AddressList list = load_addresses(*dir);
  // A site made ready again isn't listed twice, and a new one goes at the end. If the list can't
  // be written, the site is in place all the same and its address is still returned.
  if (std::find(list.begin(), list.end(), cid) == list.end()) {
    list.push_back(cid);
    (void)write_addresses(*dir, list);
  }
  return Answer::of(site_base_url(cid, ctx.sites.name_port()) + "/");
}

Answer site_open(SitesContext& ctx, const Call&, const Args& args) {
  const std::string& name = args.text("name");
  const std::string& cid = args.text("cid");
  // A name the name server could never route would give an address that opens nothing.
  if (!is_cid(cid) || !is_site_name(name)) return Answer::error("bad name or site address");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());
  // Moves waiting files in as site_ready does, so a site can be opened under a name without that
  // call. The index.html check below then looks at the finished folder.
  if (auto moved = move_into_place(*dir, cid); !moved) return Answer::error(moved.error());
  std::error_code ec;
  if (!fs::is_regular_file(*dir / cid / "index.html", ec)) {
    // Only a missing page means the site isn't here; any other failure is told as it is.
    bool missing = !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return Answer::error(missing ? "The site isn't here yet." : ec.message());
  }
  // Only failure matters here: the address returned is built from the name server's port, not from
  // this one.
  auto port = serve_site(*dir, ctx.sites, name, cid);
  if (!port) return Answer::error(port.error());
  return Answer::of(site_base_url(name, ctx.sites.name_port()) + "/");
}

Answer site_kept(SitesContext& ctx, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  auto dir = sites_dir(ctx.shell);
  // A bad address or missing data folder answers false, not an error: the question is only whether
  // both the page and the archive are held.
  if (!dir || !is_cid(cid)) return Answer::of(false);
  std::error_code ec;
  bool files = fs::is_regular_file(*dir / cid / "index.html", ec);
  bool car = fs::exists(fs::symlink_status(*dir / (cid + ".car"), ec));
  return Answer::of(files && car);
}

Answer site_car(SitesContext& ctx, const Call&, const Args& args) {
  // car_path may also find the archive that came with the application, so this can succeed for a
  // site that was never stored.
  auto path = car_path(ctx.shell, args.text("cid"));
  if (!path) return Answer::error("This app doesn't have that site.");
  auto bytes = read_file(*path);
  if (!bytes.ok()) return Answer::error(bytes.error());
  return Answer::bytes(std::move(bytes.value()));
}

Answer set_helping(SitesContext& ctx, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  if (!is_cid(cid)) return Answer::error("bad site address");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());
  if (auto made = make_dirs(*dir); !made) return Answer::error(made.error());
  HelpingMap helping = load_helping(*dir);
  // Turning helping off stores false and keeps the entry, so a site switched off can be told from
  // one never set.
  helping[cid] = args.boolean("on");
  return Answer::from(write_helping(*dir, helping));
}

Answer forget_site(SitesContext& ctx, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  if (!is_cid(cid)) return Answer::error("bad site address");
  auto dir = sites_dir(ctx.shell);
  if (!dir) return Answer::error(dir.error());
  std::error_code ec;
  // Removal errors are ignored and the lists are cleaned regardless, so forgetting a site that
  // isn't there also succeeds.
  fs::remove_all(*dir / cid, ec);
  fs::remove(*dir / (cid + ".car"), ec);
  site_folders_changed();
  SiteMap sites = load_sites(*dir);
  // Several names may lead to the same address; all of them go.
  std::erase_if(sites, [&](const auto& kv) { return kv.second.cid == cid; });
  (void)write_sites(*dir, sites);
  AddressList addresses = load_addresses(*dir);
  std::erase(addresses, cid);
  (void)write_addresses(*dir, addresses);
  HelpingMap helping = load_helping(*dir);
  helping.erase(cid);
  (void)write_helping(*dir, helping);
  return Answer::none();
}

CommandList site_commands(SitesContext ctx) {
  using Handler = Answer (*)(SitesContext&, const Call&, const Args&);
  // Each command keeps its own copy of ctx. The lambda is mutable because the handlers take the
  // context by non-const reference.
  auto bind = [ctx](Handler h) { return [ctx, h](const Call& c, const Args& a) mutable { return h(ctx, c, a); }; };
  constexpr ArgKind T = ArgKind::Text, OT = ArgKind::OptText, B = ArgKind::Bool, OB = ArgKind::OptBool,
                    U = ArgKind::U64, OJ = ArgKind::OptJson, R = ArgKind::Raw;
  // The site store's commands run one at a time in arrival order, off the window's thread:
  // a site arrives as thousands of files and an archive of up to 70 MB.
  return {
      {"site_put", Runs::InOrder, {{"request", R}}, bind(site_put)},
      {"site_keep_car", Runs::InOrder, {{"request", R}}, bind(site_keep_car)},
      {"site_ready", Runs::InOrder, {{"cid", T}}, bind(site_ready)},
      {"site_open", Runs::InOrder, {{"name", T}, {"cid", T}}, bind(site_open)},
      {"site_kept", Runs::InOrder, {{"cid", T}}, bind(site_kept)},
      {"site_car", Runs::Pool, {{"cid", T}}, bind(site_car)},
      {"set_helping", Runs::InOrder, {{"cid", T}, {"on", B}}, bind(set_helping)},
      {"forget_site", Runs::InOrder, {{"cid", T}}, bind(forget_site)},
      {"kept_sites", Runs::InOrder, {}, bind(kept_sites)},
      {"name_answer", Runs::Here, {{"name", T}, {"go", OT}, {"why", OT}, {"again", OB}, {"detail", OT}}, bind(name_answer)},
      {"outside_reports", Runs::Here, {}, bind(outside_reports)},
      {"answer_ask", Runs::Here, {{"id", U}, {"ok", OJ}, {"error", OT}}, bind(answer_ask)},
  };
}

}  // namespace quorvel
