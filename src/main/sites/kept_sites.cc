#include "main/sites/kept_sites.h"

#include <algorithm>
#include <deque>
#include <sys/stat.h>
#include <system_error>

#include "main/base/text.h"
#include "main/sites/file_serving.h"
#include "main/base/files.h"
#include "main/sites/names.h"
#include "main/shell/shell.h"
#include "main/sites/site_store.h"
#include "main/sites/sites.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxIconBytes = 300000;

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i; (i = s.find(from, pos)) != std::string_view::npos; pos = i + from.size()) {
    out.append(s.substr(pos, i - pos)).append(to);
  }
  return out.append(s.substr(pos));
}

std::string_view icon_type(const fs::path& real) {
  std::string ext = real.filename().extension().string();
  if (ext.empty()) return {};
  ext = ascii_lower(ext.substr(1));
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return {};
}

// The CID of an archive's file name (`<cid>.car`), or none.
std::optional<std::string> archive_cid(const fs::path& file) {
  std::string name = file.filename().string();
  if (!name.ends_with(".car")) return std::nullopt;
  if (!is_utf8(name)) return std::nullopt;
  std::string cid = name.substr(0, name.size() - 4);
  if (!is_cid(cid)) return std::nullopt;
  return cid;
}

std::uint64_t modified_seconds(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::optional<std::string> page_title(std::string_view html) {
  std::string lower = ascii_lower(html);
  auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  auto gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  auto close = lower.find("</title>", gt);
  if (close == std::string::npos) return std::nullopt;
  std::string title(trim_space(html.substr(gt + 1, close - gt - 1)));
  title = replace_all(title, "&amp;", "&");
  title = replace_all(title, "&#39;", "'");
  title = replace_all(title, "&quot;", "\"");
  title = replace_all(title, "&lt;", "<");
  title = replace_all(title, "&gt;", ">");
  if (title.empty() || title.size() > 119) return std::nullopt;
  return title;
}

std::optional<std::string> site_icon(std::string_view html, const fs::path& folder) {
  std::string lower = ascii_lower(html);
  std::deque<std::string> candidates;
  for (std::size_t i = lower.find("<link"); i != std::string::npos; i = lower.find("<link", i + 5)) {
    std::size_t end = lower.find('>', i);
    if (end == std::string::npos) end = lower.size();
    std::string_view tag = std::string_view(lower).substr(i, end - i);
    bool apple = tag.find("apple-touch-icon") != std::string_view::npos;
    bool counts = apple || tag.find("\"icon\"") != std::string_view::npos ||
                  tag.find("shortcut icon") != std::string_view::npos || tag.find("rel=icon") != std::string_view::npos;
    if (!counts) continue;
    std::size_t h = tag.find("href=");
    if (h == std::string_view::npos) continue;
    std::size_t v = i + h + 5;
    std::string value;
    if (v < end && (html[v] == '"' || html[v] == '\'')) {
      std::size_t q = lower.find(html[v], v + 1);
      if (q != std::string::npos && q < end) value = std::string(html.substr(v + 1, q - v - 1));
    } else {
      std::size_t stop = v;
      while (stop < end && !is_blank(html[stop]) && html[stop] != '>') ++stop;
      value = std::string(html.substr(v, stop - v));
    }
    if (apple) candidates.push_front(value); else candidates.push_back(value);
  }
  for (const char* fixed : {"apple-touch-icon.png", "icon.png", "favicon.png", "favicon.svg", "icon.svg", "favicon.ico"}) {
    candidates.emplace_back(fixed);
  }

  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  for (std::string c : candidates) {
    c = c.substr(0, c.find_first_of("?#"));
    if (c.empty() || c.find("://") != std::string::npos || c.starts_with("data:") || c.find("..") != std::string::npos) continue;
    while (c.starts_with("./")) c.erase(0, 2);
    while (!c.empty() && c.front() == '/') c.erase(0, 1);
    fs::path real = fs::canonical(root / c, ec);
    if (ec || !path_inside(real, root)) continue;
    auto bytes = read_file(real);
    if (!bytes.ok() || bytes->empty() || bytes->size() > kMaxIconBytes) continue;
    std::string_view type = icon_type(real);
    if (type.empty()) continue;
    std::string url = "data:";
    url.append(type).append(";base64,").append(base64_encode(*bytes));
    return url;
  }
  return std::nullopt;
}

std::string kept_sites_to_json(const std::vector<KeptSite>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const KeptSite& k : list) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["cid"] = k.cid;
    o["names"] = k.names;
    o["helping"] = k.helping;
    o["carried"] = k.carried;
    o["title"] = k.title ? nlohmann::ordered_json(*k.title) : nlohmann::ordered_json(nullptr);
    o["icon"] = k.icon ? nlohmann::ordered_json(*k.icon) : nlohmann::ordered_json(nullptr);
    o["files"] = k.files;
    o["at"] = k.at;
    o["page"] = k.kept_page;
    out.push_back(std::move(o));
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<KeptSite> list_kept_sites(SitesContext& ctx) {
  std::vector<KeptSite> out;
  auto dir = sites_dir(ctx.shell);
  if (!dir) return out;
  auto helping = read_helping(*dir);
  auto sites = read_sites(*dir);
  auto carried = carried_cid();
  auto addresses = read_addresses(*dir);
  std::vector<fs::path> served = served_dirs(ctx.sites);
  std::error_code ec;

  // A list that exists but can't be read may name any archive: prune nothing until it can.
  if (!helping.bad && !sites.bad && !addresses.bad) {
    auto wanted = [&](const std::string& cid) {
      if (carried && *carried == cid) return true;
      for (const auto& [n, e] : sites.value) {
        if (e.cid == cid) return true;
      }
      if (std::find(addresses.value.begin(), addresses.value.end(), cid) != addresses.value.end()) return true;
      if (auto it = helping.value.find(cid); it != helping.value.end() && it->second) return true;
      for (const auto& s : served) {
        if (s == *dir / cid) return true;
      }
      // Still being assembled: its archive came first, its files are on their way.
      return fs::exists(fs::symlink_status(*dir / (cid + ".part"), ec));
    };
    std::vector<std::string> doomed;
    for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto cid = archive_cid(it->path());
      if (cid && !wanted(*cid)) doomed.push_back(*cid);
    }
    for (const auto& cid : doomed) {
      fs::remove_all(*dir / cid, ec);
      fs::remove(*dir / (cid + ".car"), ec);
      site_folders_changed();
    }
  }

  std::vector<std::string> cids;
  if (carried && car_path(ctx.shell, *carried)) cids.push_back(*carried);
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto cid = archive_cid(it->path());
    if (cid && std::find(cids.begin(), cids.end(), *cid) == cids.end()) cids.push_back(*cid);
  }

  auto resources = ctx.shell.resources_dir();
  for (const std::string& cid : cids) {
    KeptSite k;
    k.cid = cid;
    k.carried = carried && *carried == cid;
    std::optional<fs::path> folder;
    if (fs::is_regular_file(*dir / cid / "index.html", ec)) {
      folder = *dir / cid;
    } else if (k.carried && resources) {
      folder = *resources / "brackenmoor";
    }
    k.files = folder.has_value();
    // A kept page opened by its address is listed between its archive and its folder's move
    // into place: its arriving files say what it is too.
    k.kept_page = fs::is_regular_file((folder ? *folder : *dir / (cid + ".part")) / "kept.json", ec);
    if (folder) {
      auto page = read_file(*folder / "index.html");
      std::string html = page.ok() ? std::move(page.value()) : std::string();
      if (!is_utf8(html)) html.clear();
      k.title = page_title(html);
      k.icon = site_icon(html, *folder);
    }
    for (const auto& [n, e] : sites.value) {
      if (e.cid == cid) k.names.push_back(n);
    }
    auto h = helping.value.find(cid);
    k.helping = h != helping.value.end() ? h->second : k.carried;
    if (auto car = car_path(ctx.shell, cid)) k.at = modified_seconds(*car);
    out.push_back(std::move(k));
  }
  return out;
}

Answer kept_sites(SitesContext& ctx, const Call&, const Args&) {
  auto list = parse_json(kept_sites_to_json(list_kept_sites(ctx)));
  return Answer::of(list ? *list : json::array());
}

}  // namespace quorvel
