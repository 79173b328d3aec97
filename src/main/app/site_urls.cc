#include "main/app/site_urls.h"

#include "main/node/doors.h"
#include "main/sites/names.h"
#include "main/base/text.h"

namespace quorvel {

namespace {

std::string node_query(const std::optional<std::string>& node) {
  return "/?node=" + percent_encode(node_rpc_url(node));
}

}  // namespace

std::string percent_encode(std::string_view text) { return percent_escape(text, "-._~"); }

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
