#pragma once
// Answering a request for a file of a site: the path mapped into one folder and never
// out of it, the fallbacks (index.html, "<name>.html", the site's 404.html), the content
// type, "no-cache", and on HTML a report-only security policy whose sources are the
// doors and the site's own `quorvel.json`.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/http/server.h"
#include "main/base/json.h"

namespace quorvel {

// "%xx" decoded (either case), every other byte kept; invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_path(std::string_view text);

// Whether the canonical path `p` lies inside the canonical folder `dir`, compared part by
// part (so "/a/bc" is not inside "/a/b").
bool path_inside(const std::filesystem::path& p, const std::filesystem::path& dir);

// By the text after the last "." of the path, exact case.
std::string_view content_type(std::string_view path);

// The accepted `connect` entries of a manifest, shaped, at most 64.
std::vector<std::string> csp_connect_sources(const json& connect);

// The report-only policy of an HTML page served from `folder` (its quorvel.json read now).
std::string report_only_policy(const std::vector<std::string>& doors, const std::filesystem::path& folder);

// The answer to a request target for a file of `folder`.
http::Response site_file_response(std::string_view target, const std::filesystem::path& folder,
                                  const std::vector<std::string>& doors);

// Answers the request from `folder` (the method is not looked at).
void serve_site_file(http::Incoming& in, const std::filesystem::path& folder, const std::vector<std::string>& doors);

}  // namespace quorvel
