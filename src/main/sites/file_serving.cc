#include "main/sites/file_serving.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "main/base/files.h"
#include "main/base/text.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The canonical form of `candidate` when it is a regular file inside `root`.
std::optional<fs::path> contained_file(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !path_inside(real, root) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

bool path_inside(const fs::path& p, const fs::path& dir) {
  auto d = dir.begin(), q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    if (q == p.end() || *d != *q) return false;
  }
  return true;
}

std::string percent_decode_path(std::string_view in) { return lossy_utf8(percent_decode(in)); }

std::string_view content_type(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},     {"json", "application/json"},
      {"wasm", "application/wasm"},             {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"gif", "image/gif"},
      {"webp", "image/webp"},                   {"avif", "image/avif"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  for (const auto& [e, type] : table) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::vector<std::string> csp_connect_sources(const json& connect) {
  std::vector<std::string> out;
  if (!connect.is_array()) return out;
  constexpr std::string_view kPrefix = "https://";
  for (const json& e : connect) {
    if (out.size() == 64) break;
    if (!e.is_string()) continue;
    std::string entry = e.get<std::string>();
    if (!entry.starts_with(kPrefix)) continue;
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.size() < kPrefix.size()) continue;
    std::string_view rest = std::string_view(entry).substr(kPrefix.size());
    auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (host.empty() || host.size() > 253) continue;
    bool good = true;
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*';
      if (!ok) good = false;
    }
    if (host.find('*') != std::string_view::npos) {
      if (!host.starts_with("*.") || host.find('*', 1) != std::string_view::npos) good = false;
    }
    if (colon != std::string_view::npos) {
      std::string_view port = rest.substr(colon + 1);
      if (port.empty() || port.size() > 5) good = false;
      for (char c : port) {
        if (c < '0' || c > '9') good = false;
      }
    }
    if (good) out.push_back(ascii_lower(entry));
  }
  return out;
}

std::string report_only_policy(const std::vector<std::string>& doors, const fs::path& folder) {
  std::vector<std::string> sources = doors;
  if (auto text = read_file(folder / "quorvel.json"); text.ok()) {
    json manifest = json::parse(*text, nullptr, false);
    if (manifest.is_object() && manifest.contains("connect")) {
      for (auto& s : csp_connect_sources(manifest["connect"])) sources.push_back(std::move(s));
    }
  }
  std::string policy =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob: http://localhost:* "
      "http://127.0.0.1:* http://*.localhost:* ";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) policy += ' ';
    policy += sources[i];
  }
  return policy + "; report-uri /.quorvel/csp";
}

namespace {

std::atomic<std::uint64_t> g_generation{0};

// The last "/"-separated part of a path holds no ".".
bool no_extension(std::string_view decoded) {
  if (auto slash = decoded.rfind('/'); slash != std::string_view::npos) decoded.remove_prefix(slash + 1);
  return decoded.find('.') == std::string_view::npos;
}

// An open regular file, as the server sends it.
std::optional<http::OpenFile> regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return http::OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return std::nullopt;
}

// What opening a path beneath the folder told.
struct Beneath {
  enum Kind { found, dir, other, missing, unsure } kind;
  http::OpenFile file;
};

// Opens `rel` without ever leaving the folder. A path that would leave it, or goes through
// an absolute link (which may well point back inside), is `unsure`: the full rules decide.
// Non-blocking, so that a pipe among the files can't hold the server.
Beneath open_beneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Beneath::missing, {}};
    return {Beneath::unsure, {}};
  }
  struct stat st;
  if (::fstat(static_cast<int>(fd), &st) != 0) {
    ::close(static_cast<int>(fd));
    return {Beneath::unsure, {}};
  }
  if (S_ISREG(st.st_mode)) return {Beneath::found, http::OpenFile(static_cast<int>(fd), static_cast<std::uint64_t>(st.st_size))};
  ::close(static_cast<int>(fd));
  return {S_ISDIR(st.st_mode) ? Beneath::dir : Beneath::other, {}};
}

http::Response file_answer(int status, std::string_view candidate, http::OpenFile file, const ServedFolder& folder) {
  std::string_view type = content_type(candidate);
  http::Response r;
  r.status = static_cast<unsigned>(status);
  r.headers = {{"Content-Type", std::string(type)}, {"Cache-Control", "no-cache"}};
  if (type.starts_with("text/html")) r.headers.emplace_back("Content-Security-Policy-Report-Only", folder.policy());
  r.open_file = std::move(file);
  return r;
}

// The rules as they are written: canonical paths compared part by part. Used whenever
// the quick way can't tell.
http::Response full_rules_response(const std::string& decoded, const ServedFolder& folder) {
  const fs::path& root = folder.root();
  std::error_code ec;
  int status = 200;
  fs::path candidate;
  std::optional<fs::path> found;
  if (!has_control_byte(decoded)) {
    candidate = root / decoded;
    if (fs::is_directory(candidate, ec)) {
      candidate /= "index.html";
    } else if (!fs::exists(fs::symlink_status(candidate, ec)) && no_extension(decoded)) {
      candidate = root / (decoded + ".html");
    }
    found = contained_file(candidate, root);
  }
  if (!found) {
    status = 404;
    candidate = root / "404.html";
    found = contained_file(candidate, root);
    if (!found) return http::Response::text(404, "not found");
  }
  int fd = ::open(found->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  std::optional<http::OpenFile> file = fd >= 0 ? regular(fd) : std::nullopt;
  if (!file) return http::Response::text(404, "not found");
  return file_answer(status, candidate.native(), std::move(*file), folder);
}

}  // namespace

ServedFolder::~ServedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const ServedFolder> ServedFolder::open(const fs::path& folder, const std::vector<std::string>& doors) {
  std::shared_ptr<ServedFolder> f(new ServedFolder);
  // Read before anything else, so that a change while it opens makes it stale at once.
  f->generation_ = g_generation.load(std::memory_order_acquire);
  f->path_ = folder;
  std::error_code ec;
  f->root_ = fs::canonical(folder, ec);
  if (ec) {
    f->root_.clear();
    return f;
  }
  f->fd_ = ::open(f->root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  f->has_index_ = fs::is_regular_file(f->root_ / "index.html", ec);
  f->kept_ = fs::is_regular_file(f->root_ / "kept.json", ec);
  f->policy_ = report_only_policy(doors, f->root_);
  f->doors_ = doors;
  return f;
}

bool ServedFolder::fresh() const { return generation_ == g_generation.load(std::memory_order_acquire); }

void site_folders_changed() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<const ServedFolder> ServedFolderCache::get(const fs::path& folder, const std::vector<std::string>& doors) {
  auto it = folders_.find(folder);
  if (it != folders_.end() && it->second->fresh()) return it->second;
  // Addresses typed at random must not grow it without end.
  if (folders_.size() >= 256) folders_.clear();
  auto opened = ServedFolder::open(folder, doors);
  folders_[folder] = opened;
  return opened;
}

namespace {

// Whether a decoded path names something under ".quorvel", the page interface's place on
// the name server: a site's own files there are served by no server.
bool under_page_interface(std::string_view path) {
  for (;;) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path == "." || path.starts_with("./")) {
      path.remove_prefix(1);
      continue;
    }
    return path == ".quorvel" || path.starts_with(".quorvel/");
  }
}

}  // namespace

namespace {

http::Response answer_from(std::string_view target, const ServedFolder& folder) {
  if (folder.root().empty() || folder.fd() < 0) return http::Response::text(404, "not found");
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string decoded = percent_decode_path(path);
  if (under_page_interface(decoded)) return http::Response::text(404, "not found");
  if (decoded.empty()) decoded = "index.html";
  // A control byte (NUL above all) never names a file of a site.
  if (has_control_byte(decoded)) return full_rules_response(decoded, folder);

  int dir = folder.fd();
  std::string candidate = decoded;
  Beneath got = open_beneath(dir, candidate);
  if (got.kind == Beneath::unsure) return full_rules_response(decoded, folder);
  if (got.kind == Beneath::dir) {
    candidate += "/index.html";
    got = open_beneath(dir, candidate);
  } else if (got.kind == Beneath::missing) {
    struct stat st;
    // Nothing at all there (a dangling link is something) and no extension: "<name>.html".
    if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && no_extension(decoded)) {
      candidate += ".html";
      got = open_beneath(dir, candidate);
    }
  }
  if (got.kind == Beneath::unsure) return full_rules_response(decoded, folder);
  if (got.kind == Beneath::found) return file_answer(200, candidate, std::move(got.file), folder);
  Beneath missing = open_beneath(dir, "404.html");
  if (missing.kind == Beneath::unsure) return full_rules_response(decoded, folder);
  if (missing.kind == Beneath::found) return file_answer(404, "404.html", std::move(missing.file), folder);
  return http::Response::text(404, "not found");
}

}  // namespace

http::Response site_file_response(std::string_view target, const ServedFolder& folder) {
  http::Response r = answer_from(target, folder);
  // The store swaps a new folder in and then removes the old one, which a request that
  // took the old one just before may find half gone; publishing again and again may do
  // that to the folder opened next as well, while this thread waits its turn. Bounded:
  // only a 404 from a folder the store has moved on from comes here.
  const ServedFolder* current = &folder;
  std::shared_ptr<const ServedFolder> reopened;
  for (int tries = 0; r.status == 404 && !current->fresh() && tries < 64; ++tries) {
    reopened = ServedFolder::open(folder.path(), folder.doors());
    current = reopened.get();
    r = answer_from(target, *current);
  }
  return r;
}

http::Response site_file_response(std::string_view target, const fs::path& folder, const std::vector<std::string>& doors) {
  return site_file_response(target, *ServedFolder::open(folder, doors));
}

void serve_site_file(http::Incoming& in, const ServedFolder& folder) {
  in.respond.send(site_file_response(in.request.target, folder));
}

}  // namespace quorvel
