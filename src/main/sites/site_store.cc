/*
 * Reads and writes the three JSON lists of the sites folder and finds the archive of a site. The
 * read functions share read_list, which loads the text, parses it and hands it to a converter; the
 * flag it returns tells a damaged or unreadable file from one that doesn't exist. Writing replaces
 * a whole file through write_file_atomic. Nothing here takes a lock, so a caller that reads,
 * changes and writes a list must keep others from doing so meanwhile.
 */
#include "main/sites/site_store.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

#include "main/base/files.h"
#include "main/base/json.h"
#include "main/sites/names.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace fs = std::filesystem;

// The embedded release record, JSON text given as bytes. Its size is passed along with it, so no
// ending zero is needed.
extern const unsigned char kReleaseRecord[];
extern const std::size_t kReleaseRecordSize;

namespace {

enum class FileState { Missing, Read, Unreadable };

FileState read_whole(const fs::path& p, std::string& out) {
  std::error_code ec;
  // exists() also gives false when it can't look, for example without permission on the folder.
  // The error code keeps that from passing as a missing file.
  if (!fs::exists(p, ec)) return ec ? FileState::Unreadable : FileState::Missing;
  auto text = read_file(p);
  if (!text.ok()) return FileState::Unreadable;
  out = std::move(text.value());
  return FileState::Read;
}

// Parses a list file; also reports whether an object two levels down (an entry of
// `sites.json`) names a member twice, which makes that entry bad.
std::optional<json> parse_list(std::string_view text, bool* duplicate_in_entry) {
  // A stack with one set of names for each object now open, so the same name in two different
  // entries isn't a repeat.
  std::vector<std::set<std::string>> keys;
  bool dup = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      // Depth 2 is inside an entry: {"blog":{"port":1,"port":2}} sets dup, while "blog" twice at
      // the top is at depth 1 and doesn't.
      if (!keys.back().insert(parsed.get<std::string>()).second && depth == 2) dup = true;
    }
    return true;
  };
  // The false turns exceptions off; bad JSON comes back as a discarded value.
  json v = json::parse(text, cb, false);
  if (v.is_discarded()) return std::nullopt;
  if (duplicate_in_entry) *duplicate_in_entry = dup;
  return v;
}

template <class T, class Convert>
ListRead<T> read_list(const fs::path& file, Convert convert) {
  std::string text;
  FileState st = read_whole(file, text);
  // A missing file is an ordinary empty list. The failures below give an empty list too, but with
  // the flag set.
  if (st == FileState::Missing) return {};
  if (st == FileState::Unreadable) return {T{}, true};
  bool dup = false;
  auto v = parse_list(text, &dup);
  if (!v || dup) return {T{}, true};
  std::optional<T> out = convert(*v);
  if (!out) return {T{}, true};
  return {std::move(*out), false};
}

std::optional<std::uint16_t> port_of(const json& v) {
  // The range is tested before the cast, which would otherwise wrap 65616 to 80. Fractions,
  // negative numbers and numbers in quotes give none.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535) {
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<SiteEntry> entry_of(const json& v) {
  if (v.is_object()) {
    auto p = v.find("port");
    auto c = v.find("cid");
    if (p == v.end() || c == v.end() || !c->is_string()) return std::nullopt;
    auto port = port_of(*p);
    if (!port) return std::nullopt;
    return SiteEntry{*port, c->get<std::string>()};
  }
  // An entry may also be a pair, [8801, "<cid>"]. sites_to_json writes the object form, so such a
  // pair changes shape when the list is next saved.
  if (v.is_array() && v.size() == 2 && v[1].is_string()) {
    auto port = port_of(v[0]);
    if (!port) return std::nullopt;
    return SiteEntry{*port, v[1].get<std::string>()};
  }
  return std::nullopt;
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw.
std::string pretty(const nlohmann::ordered_json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

Result<void> write_list(const fs::path& dir, const char* name, const std::string& text) {
  return write_file_atomic(dir / name, text);
}

}  // namespace

// Only names the folder; it doesn't create it.
Result<fs::path> sites_dir(const Shell& shell) {
  auto data = shell.data_dir();
  if (!data) return err("The application's data folder can't be found.");
  return *data / "sites";
}

ListRead<SiteMap> read_sites(const fs::path& dir) {
  return read_list<SiteMap>(dir / "sites.json", [](const json& v) -> std::optional<SiteMap> {
    if (!v.is_object()) return std::nullopt;
    SiteMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto e = entry_of(it.value());
      // One bad entry fails the whole file, so a caller doesn't get a partial map that looks
      // complete.
      if (!e) return std::nullopt;
      out[it.key()] = *e;
    }
    return out;
  });
}

ListRead<HelpingMap> read_helping(const fs::path& dir) {
  return read_list<HelpingMap>(dir / "helping.json", [](const json& v) -> std::optional<HelpingMap> {
    if (!v.is_object()) return std::nullopt;
    HelpingMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Only true and false pass; a 1 or "true" fails the whole file.
      if (!it.value().is_boolean()) return std::nullopt;
      out[it.key()] = it.value().get<bool>();
    }
    return out;
  });
}

ListRead<AddressList> read_addresses(const fs::path& dir) {
  return read_list<AddressList>(dir / "addresses.json", [](const json& v) -> std::optional<AddressList> {
    if (!v.is_array()) return std::nullopt;
    AddressList out;
    for (const auto& e : v) {
      // Order and repeats are kept as they stand in the file.
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  });
}

std::string sites_to_json(const SiteMap& sites) {
  // ordered_json keeps insertion order, so "port" comes before "cid" in each entry.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [name, e] : sites) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["port"] = e.port;
    entry["cid"] = e.cid;
    o[name] = std::move(entry);
  }
  return pretty(o);
}

std::string helping_to_json(const HelpingMap& helping) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [cid, on] : helping) o[cid] = on;
  return pretty(o);
}

std::string addresses_to_json(const AddressList& addresses) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& cid : addresses) a.push_back(cid);
  return pretty(a);
}

Result<void> write_sites(const fs::path& dir, const SiteMap& s) { return write_list(dir, "sites.json", sites_to_json(s)); }
Result<void> write_helping(const fs::path& dir, const HelpingMap& h) { return write_list(dir, "helping.json", helping_to_json(h)); }
Result<void> write_addresses(const fs::path& dir, const AddressList& a) {
  return write_list(dir, "addresses.json", addresses_to_json(a));
}

std::string_view release_record() { return {reinterpret_cast<const char*>(kReleaseRecord), kReleaseRecordSize}; }

std::optional<std::string> carried_cid() {
  auto v = parse_json(release_record());
  if (!v || !v->is_object()) return std::nullopt;
  auto c = v->find("cid");
  if (c == v->end() || !c->is_string() || !is_cid(c->get<std::string>())) return std::nullopt;
  return c->get<std::string>();
}

std::optional<fs::path> car_path(const Shell& shell, std::string_view cid) {
  // Checked first because the cid becomes part of a file name below.
  if (!is_cid(cid)) return std::nullopt;
  auto dir = sites_dir(shell);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::path stored = *dir / (std::string(cid) + ".car");
  // A stored archive wins over the one that came with the application.
  if (fs::is_regular_file(stored, ec)) return stored;
  auto carried = carried_cid();
  auto res = shell.resources_dir();
  // The carried archive is given only for the exact cid the release record names; for another
  // address it would hold the wrong site.
  if (carried && *carried == cid && res && fs::is_regular_file(*res / "brackenmoor.car", ec)) return *res / "brackenmoor.car";
  return std::nullopt;
}

}  // namespace quorvel
