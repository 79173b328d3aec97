#include "main/app/site_urls.h"

#include "main/sites/names.h"
#include "main/sites/sites.h"
#include "main/base/text.h"

namespace quorvel {

namespace {

std::string node_query(const std::optional<std::string>& node) {
  return "/?node=" + percent_encode(node_rpc_url(node));
}

}  // namespace

std::string percent_encode(std::string_view text) { return percent_escape(text, "-._~"); }

std::string node_rpc_url(const std::optional<std::string>& asked) {
  std::string fallback(kLocalNodeUrl);
  if (!asked) return fallback;
  std::string_view s = trim_blank(*asked);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s == kLocalNodeUrl) return fallback;
  if (s.size() < 9 || s.size() > 199 || !s.starts_with("https://")) return fallback;
  for (char c : s.substr(8)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return fallback;
  }
  return std::string(s);
}

Answer name_url(Context& ctx, const Call&, const Args& args) {
  auto name = site_name_from_host(args.text("name") + ".localhost");
  if (!name) return Answer::error("not a name");
  return Answer::of(site_base_url(*name, ctx.state.sites.name_port()) + "/");
}

Answer address_url(Context& ctx, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  if (!is_cid_label(cid)) return Answer::error("bad site address");
  return Answer::of(site_base_url(cid, ctx.state.sites.name_port()) + "/");
}

Answer site_url(Context& ctx, const Call&, const Args& args) {
  return Answer::of(site_base_url("brackenmoor", ctx.state.sites.name_port()) + node_query(args.opt_text("node")));
}

Answer tolm_url(Context& ctx, const Call&, const Args& args) {
  std::string id = ascii_lower(trim_space(args.opt_text("id").value_or("")));
  if (id.starts_with("0x")) id.erase(0, 2);
  std::string fragment;
  if (!id.empty()) {
    if (id.size() < 8 || id.size() > 64 || !is_hex_digits(id)) return Answer::error("That isn't a program's address.");
    fragment = "#" + id;
  }
  return Answer::of(site_base_url("tolm.quorvel", ctx.state.sites.name_port()) + node_query(args.opt_text("node")) + fragment);
}

}  // namespace quorvel
