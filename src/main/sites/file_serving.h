#pragma once
// Answering a request for a file of a site: the path mapped into one folder and never
// out of it, the fallbacks (index.html, "<name>.html", the site's 404.html), the content
// type, "no-cache", and on HTML a report-only security policy whose sources are the
// doors and the site's own `quorvel.json`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

// A site's folder opened once: its handle, its canonical path, whether it holds an
// `index.html` and a `kept.json`, and the policy of its pages. Never changed once made: a
// site's files don't change in place, and a new one is made when the site store changes.
class ServedFolder {
 public:
  static std::shared_ptr<const ServedFolder> open(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& doors);
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Canonical; empty when the folder couldn't be resolved (every answer is then 404).
  const std::filesystem::path& root() const { return root_; }
  int fd() const { return fd_; }
  bool has_index() const { return has_index_; }
  bool kept() const { return kept_; }
  const std::string& policy() const { return policy_; }
  const std::vector<std::string>& doors() const { return doors_; }
  // Whether nothing in the site store has moved since it was opened.
  bool fresh() const;

 private:
  ServedFolder() = default;
  std::filesystem::path path_, root_;
  int fd_ = -1;
  bool has_index_ = false, kept_ = false;
  std::string policy_;
  std::vector<std::string> doors_;
  std::uint64_t generation_ = 0;
};

// Told by whatever puts a site's folder in place or removes one, so opened folders are
// opened again.
void site_folders_changed();

// Opened folders by path, for a server that serves many (the name server): used from one
// thread only.
class ServedFolderCache {
 public:
  std::shared_ptr<const ServedFolder> get(const std::filesystem::path& folder, const std::vector<std::string>& doors);

 private:
  std::map<std::filesystem::path, std::shared_ptr<const ServedFolder>> folders_;
};

// The answer to a request target for a file of `folder`; when its site was replaced while
// answering (a file gone with it), the answer from the folder now in its place.
http::Response site_file_response(std::string_view target, const ServedFolder& folder);
http::Response site_file_response(std::string_view target, const std::filesystem::path& folder,
                                  const std::vector<std::string>& doors);

// Answers the request from `folder` (the method is not looked at).
void serve_site_file(http::Incoming& in, const ServedFolder& folder);

}  // namespace quorvel
