/*
 * Downloads a page's addresses in passes and turns them into files that refer to one another by
 * name. An address's position in one growing list is its number, which ties together the queue,
 * the results, the placeholders and the final names. In each pass workers empty a queue of
 * numbers; once they have been joined, the calling thread picks extensions and rewrites style
 * sheets, and the addresses newly found there become the next pass's queue. References stay
 * placeholders until the last pass is over, because only then is it known which numbers were saved
 * and under what extension.
 */
#include "capture/resources.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "capture/fetch.h"
#include "capture/web_address.h"
#include "main/base/text.h"

namespace quorvel::capture {
namespace {

// Folds only the text's ASCII letters, so `what` must be given in lower case. A `from` past the
// end finds nothing.
std::size_t find_ci(std::string_view text, std::string_view what, std::size_t from) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < what.size() && same; ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == what[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

const char* by_type(std::string_view type) {
  static const std::unordered_map<std::string_view, const char*> table = {
      {"text/css", "css"},
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/pjpeg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/avif", "avif"},
      {"image/svg+xml", "svg"},
      {"image/x-icon", "ico"},
      {"image/vnd.microsoft.icon", "ico"},
      {"font/woff2", "woff2"},
      {"application/font-woff2", "woff2"},
      {"application/x-font-woff2", "woff2"},
      {"font/woff", "woff"},
      {"application/font-woff", "woff"},
      {"application/x-font-woff", "woff"},
      {"font/ttf", "ttf"},
      {"font/sfnt", "ttf"},
      {"application/x-font-ttf", "ttf"},
      {"application/x-font-truetype", "ttf"},
      {"font/otf", "otf"},
      {"application/x-font-opentype", "otf"},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

const char* by_address(std::string_view address) {
  // Query and fragment are cut off first, so "/a/Pic.PNG?v=2" is matched as "/a/pic.png".
  std::string path = ascii_lower(address.substr(0, address.find_first_of("?#")));
  static const std::pair<const char*, const char*> endings[] = {
      {".css", "css"},  {".png", "png"}, {".jpg", "jpg"},     {".jpeg", "jpg"}, {".gif", "gif"},
      {".webp", "webp"}, {".avif", "avif"}, {".svg", "svg"}, {".ico", "ico"},  {".woff2", "woff2"},
      {".woff", "woff"}, {".ttf", "ttf"}, {".otf", "otf"},
  };
  for (auto [ending, ext] : endings) {
    if (path.ends_with(ending)) return ext;
  }
  return nullptr;
}

// Each test checks the size before it reads, so an empty or very short body falls through to null.
const char* by_bytes(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xD8) return "jpg";
  if (b.size() >= 4 && b.starts_with("GIF8")) return "gif";
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "png";
  if (b.size() >= 4 && b.starts_with("wOF2")) return "woff2";
  if (b.size() >= 4 && b.starts_with("wOFF")) return "woff";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  // Vector graphics are text with no fixed first bytes, and a prolog may come before the root tag,
  // so the first 256 bytes are searched.
  if (lossy_utf8(b.substr(0, 256)).find("<svg") != std::string::npos) return "svg";
  return nullptr;
}

// One call's address list, index and queues.
struct Job {
  const SaveLimits& limits;
  std::vector<std::string> list;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> next;

  std::optional<std::size_t> resolve(std::string_view base, std::string_view raw) {
    auto a = resolve_address(base, raw);
    if (!a || !is_web_scheme(*a)) return std::nullopt;
    // A known address gives back its number without being queued again, so sheets that import each
    // other don't loop. This comes before the cap, so a full list still resolves what it already
    // holds.
    if (auto it = index.find(a->text); it != index.end()) return it->second;
    if (list.size() >= limits.listed) return std::nullopt;
    std::size_t n = list.size();
    list.push_back(a->text);
    index[a->text] = n;
    next.push_back(n);
    return n;
  }
};

struct Result1 {
  std::string body;
  std::size_t number;
  std::string type;
};

}  // namespace

std::string placeholder(std::size_t n) { return "__zelkeep_" + std::to_string(n) + "__"; }

// A type is cut at its first ";", so "Text/CSS; charset=utf-8" is looked up as "text/css". The
// answer "css" also decides whether the caller rewrites the body as a style sheet.
std::string extension_for(std::string_view content_type, std::string_view address, std::string_view body) {
  std::string type = ascii_lower(content_type);
  type = std::string(trim_blank(std::string_view(type).substr(0, type.find(';'))));
  if (const char* e = by_type(type)) return e;
  if (const char* e = by_address(address)) return e;
  if (const char* e = by_bytes(body)) return e;
  return "bin";
}

std::string rewrite_style_sheet(std::string_view text,
                                const std::function<std::optional<std::size_t>(std::string_view)>& resolve) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t u = find_ci(text, "url(", pos), imp = find_ci(text, "@import", pos);
    if (u == std::string_view::npos && imp == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    // npos is the largest value, so the minimum is whichever was found, or the earlier of the two.
    std::size_t at = std::min(u, imp);
    out.append(text.substr(pos, at - pos));
    if (at == u) {
      std::size_t close = text.find(')', u + 4);
      if (close == std::string_view::npos) {
        out.append(text.substr(u));
        return out;
      }
      std::string_view value = trim_blank(text.substr(u + 4, close - u - 4));
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
      std::optional<std::size_t> n;
      // Inline data and fragments such as "#clip" have nothing to download and are copied
      // unchanged.
      if (!value.empty() && !value.starts_with("data:") && value.front() != '#') n = resolve(value);
      if (n) out += "url(\"" + placeholder(*n) + "\")";
      else out.append(text.substr(u, close + 1 - u));
      pos = close + 1;
      continue;
    }
    std::size_t j = imp + 7;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      std::size_t end = text.find(text[j], j + 1);
      if (end == std::string_view::npos) {
        out.append(text.substr(imp, 7));
        pos = imp + 7;
        continue;
      }
      if (auto n = resolve(text.substr(j + 1, end - j - 1))) out += "@import \"" + placeholder(*n) + "\"";
      else out.append(text.substr(imp, end + 1 - imp));
      pos = end + 1;
      continue;
    }
    // With no quote following, only the keyword is copied; for "@import url(a.css)" the next round
    // then finds the "url(" and handles it there.
    out.append(text.substr(imp, 7));
    pos = imp + 7;
  }
}

// One pass from left to right; inserted names are not scanned again. With prefix "p/" and 12 saved
// as "12.png", "__zelkeep_12__" becomes "p/12.png".
std::string swap_placeholders(std::string_view text, const std::map<std::size_t, std::string>& names,
                              std::string_view prefix) {
  static constexpr std::string_view marker = "__zelkeep_";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t m = text.find(marker, pos);
    if (m == std::string_view::npos) break;
    out.append(text.substr(pos, m - pos));
    std::size_t d = m + marker.size(), e = d;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    if (e == d || text.substr(e, 2) != "__") {
      // Only the marker is copied and the scan resumes right behind it, so a real placeholder that
      // follows directly is still found.
      out.append(marker);
      pos = d;
      continue;
    }
    std::optional<std::size_t> n = 0;
    for (std::size_t k = d; k < e && n; ++k) {
      std::size_t digit = static_cast<std::size_t>(text[k] - '0');
      // Tests before multiplying, so a number too large for size_t becomes none instead of
      // wrapping round to some other resource's number.
      if (*n > (SIZE_MAX - digit) / 10) n.reset();
      else n = *n * 10 + digit;
    }
    auto it = n ? names.find(*n) : names.end();
    if (it != names.end()) {
      out.append(prefix);
      out.append(it->second);
    } else {
      out.append("data:,");
    }
    pos = e + 2;
  }
  out.append(text.substr(pos));
  return out;
}

SavedResources save_kept_resources(const std::vector<std::string>& addresses, const SaveLimits& limits) {
  Job job{limits, addresses, {}, {}};
  // If the page lists an address twice, the later position wins here, though both positions are
  // queued.
  for (std::size_t i = 0; i < job.list.size(); ++i) job.index[job.list[i]] = i;
  std::vector<std::size_t> queue;
  // Addresses beyond the cap stay in the list unfetched, and so count as missing.
  for (std::size_t i = 0; i < std::min(job.list.size(), limits.listed); ++i) queue.push_back(i);

  std::map<std::size_t, std::pair<std::string, std::string>> saved;  // number -> (extension, bytes)
  // Bodies count against the total the moment they are complete, in the order they
  // complete, and a download stops as soon as it could no longer fit: the total bounds
  // what is held, not only what is kept.
  std::atomic<std::size_t> total{0};

  for (int pass = 0; pass < limits.passes && !queue.empty(); ++pass) {
    std::mutex queue_mu, results_mu;
    std::vector<Result1> results;
    const std::vector<std::string>& list = job.list;
    auto worker = [&] {
      FetchRules rules;
      rules.timeout = limits.request_timeout;
      rules.max_body = limits.per_resource;
      rules.may_grow = [&](std::size_t so_far) { return total.load() + so_far <= limits.total; };
      for (;;) {
        std::size_t n;
        {
          // Held only while taking a number, so that downloads run side by side.
          std::lock_guard lock(queue_mu);
          if (queue.empty()) return;
          n = queue.back();
          queue.pop_back();
        }
        auto got = fetch_resource(list[n], rules);
        // A failed download is not queued again; its number just never reaches `saved`.
        if (!got) continue;
        std::lock_guard lock(results_mu);
        // Checked again under the lock, since others may have finished meanwhile. With 30,000,000
        // bytes held, two bodies of 1,000,000 each fit while loading; the first brings the total
        // to 31,000,000, and the second would pass 31,457,280 and is dropped.
        if (total.load() + got->body.size() > limits.total) continue;
        total += got->body.size();
        results.push_back(Result1{std::move(got->body), n, std::move(got->content_type)});
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(limits.workers));
    try {
      for (int i = 0; i < limits.workers; ++i) threads.emplace_back(worker);
    } catch (...) {
      // Workers already running use this frame; let them finish before giving up.
      {
        std::lock_guard lock(queue_mu);
        // An empty queue makes each worker return after the download it is on. Without the joins,
        // destroying a running thread object would end the program.
        queue.clear();
      }
      for (auto& t : threads) t.join();
      throw;
    }
    // From here to the next pass only this thread touches the job, so the list may grow without a
    // lock.
    for (auto& t : threads) t.join();

    job.next.clear();
    for (Result1& r : results) {
      std::string ext = extension_for(r.type, job.list[r.number], r.body);
      if (ext == "css") {
        // A copy, because `resolve` may append to the list and move its strings while the base is
        // still in use.
        std::string base = job.list[r.number];
        r.body = rewrite_style_sheet(lossy_utf8(r.body), [&](std::string_view raw) { return job.resolve(base, raw); });
      }
      saved[r.number] = {std::move(ext), std::move(r.body)};
    }
    // What the last pass finds has a number but is never fetched, so it counts as missing and its
    // placeholder becomes "data:,".
    queue = job.next;
  }

  SavedResources out;
  // All names must exist before any sheet is swapped, since a sheet may refer to a higher number
  // than its own.
  for (auto& [n, entry] : saved) out.names[n] = std::to_string(n) + "." + entry.first;
  for (auto& [n, entry] : saved) {
    // The empty prefix makes sheets refer to the other files by bare name.
    std::string bytes = entry.first == "css" ? swap_placeholders(entry.second, out.names, "") : std::move(entry.second);
    out.files.push_back(SavedFile{out.names[n], std::move(bytes)});
  }
  // The map runs by number, but files are ordered by bytes: "10.png" comes before "2.png".
  std::sort(out.files.begin(), out.files.end(), [](const SavedFile& a, const SavedFile& b) { return a.name < b.name; });
  out.missing = job.list.size() - saved.size();
  return out;
}

}  // namespace quorvel::capture
