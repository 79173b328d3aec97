#include "site_urls.h"

#include "names.h"
#include "text.h"

namespace quorvel {

namespace {

std::string node_query(const std::optional<std::string>& node) {
  std::optional<std::string_view> asked;
  if (node) asked = *node;
  return "/?node=" + percent_encode(node_rpc_url(asked));
}

}  // namespace

std::string percent_encode(std::string_view text) { return percent_escape(text, "-._~"); }

std::string node_rpc_url(std::optional<std::string_view> asked) {
  if (!asked) return std::string(kLocalNodeRpc);
  std::string_view url = trim_space(*asked);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url == kLocalNodeRpc) return std::string(kLocalNodeRpc);
  constexpr std::string_view https = "https://";
  if (url.size() < 9 || url.size() > 199 || !starts_with(url, https)) return std::string(kLocalNodeRpc);
  for (char c : url.substr(https.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return std::string(kLocalNodeRpc);
  }
  return std::string(url);
}

Answer name_url(Context&, const Call&, const Args& args) {
  auto name = site_name_from_host(args.text("name") + ".localhost");
  if (!name) return Answer::error("not a name");
  return Answer::of(site_base_url(*name) + "/");
}

Answer address_url(Context&, const Call&, const Args& args) {
  const std::string& cid = args.text("cid");
  if (!is_cid_label(cid)) return Answer::error("bad site address");
  return Answer::of(site_base_url(cid) + "/");
}

Answer site_url(Context&, const Call&, const Args& args) {
  return Answer::of(site_base_url("brackenmoor") + node_query(args.opt_text("node")));
}

Answer tolm_url(Context&, const Call&, const Args& args) {
  std::string id = ascii_lower(trim_space(args.opt_text("id").value_or("")));
  if (starts_with(id, "0x")) id.erase(0, 2);
  std::string fragment;
  if (!id.empty()) {
    if (id.size() < 8 || id.size() > 64 || !is_hex_digits(id)) return Answer::error("That isn't a program's address.");
    fragment = "#" + id;
  }
  return Answer::of(site_base_url("tolm.quorvel") + node_query(args.opt_text("node")) + fragment);
}

}  // namespace quorvel
