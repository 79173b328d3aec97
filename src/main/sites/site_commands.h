#pragma once
// The windows' doors into the site store: files and archives written as they arrive,
// a finished site moved into place and opened by address or under a name, an archive
// handed back, helping recorded, a site forgotten; and the list of kept sites.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/shell/commands.h"
#include "main/sites/sites.h"
#include "main/base/result.h"

namespace quorvel {

// A header of a raw-body command, when its value is visible ASCII (tab allowed);
// else "missing <name>".
Result<std::string> request_header(const Args& args, std::string_view name);

// The file-name rule of a site's path: non-empty "/"-separated parts, none "." or
// "..", none holding "\", ":" or a control byte.
bool is_site_file_path(std::string_view decoded);

Answer site_put(SitesContext& ctx, const Call& call, const Args& args);
Answer site_keep_car(SitesContext& ctx, const Call& call, const Args& args);
Answer site_ready(SitesContext& ctx, const Call& call, const Args& args);
Answer site_open(SitesContext& ctx, const Call& call, const Args& args);
Answer site_kept(SitesContext& ctx, const Call& call, const Args& args);
Answer site_car(SitesContext& ctx, const Call& call, const Args& args);
Answer set_helping(SitesContext& ctx, const Call& call, const Args& args);
Answer forget_site(SitesContext& ctx, const Call& call, const Args& args);

// Every command of the site subsystem: the store, the kept-site list, the name answers,
// the outside reports and the main window's answer to a site's ask.
CommandList site_commands(SitesContext ctx);

}  // namespace quorvel
