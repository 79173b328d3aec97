#pragma once
// The main window's list of the person's sites: every archive in the sites folder, after
// the archives that nothing refers to any more have been removed with their files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/shell/commands.h"
#include "main/sites/sites.h"

namespace quorvel {

struct KeptSite {
  std::string cid;
  std::vector<std::string> names;
  bool helping = false;
  bool carried = false;
  std::optional<std::string> title;
  std::optional<std::string> icon;  // a data: URL
  bool files = false;
  std::uint64_t at = 0;
  // Its folder holds a kept copy of a web page (a `kept.json`), its files in place or arriving.
  bool kept_page = false;
};

// The members in their fixed order: cid, names, helping, carried, title, icon, files, at,
// page (last, so a reader of the others reads them as before).
std::string kept_sites_to_json(const std::vector<KeptSite>& list);

std::vector<KeptSite> list_kept_sites(SitesContext& ctx);

// The page's <title>, entities of the five kinds replaced; none unless 1 to 119 bytes.
std::optional<std::string> page_title(std::string_view html);

// The site's icon as a data: URL, from its link tags or the usual file names; none when
// no candidate gives a readable image of at most 300,000 bytes inside the folder.
std::optional<std::string> site_icon(std::string_view html, const std::filesystem::path& folder);

Answer kept_sites(SitesContext& ctx, const Call& call, const Args& args);

}  // namespace quorvel
