#pragma once
// The sites folder and its three lists: `sites.json` (name → port and CID),
// `helping.json` (CID → whether the person helps keep it up) and `addresses.json` (CIDs
// stored by address). Nothing is kept in memory: every operation reads the files afresh.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/base/result.h"

namespace quorvel {

class Shell;

struct SiteEntry {
  std::uint16_t port = 0;
  std::string cid;
  bool operator==(const SiteEntry&) const = default;
};

using SiteMap = std::map<std::string, SiteEntry>;
using HelpingMap = std::map<std::string, bool>;
using AddressList = std::vector<std::string>;

// A list as read: a file that is missing or unreadable reads as empty; `bad` tells the
// two apart (the file exists but isn't a valid list), so that pruning never mistakes a
// damaged list for an empty one.
template <class T>
struct ListRead {
  T value;
  bool bad = false;
};

// `sites` in the data folder (not created here).
Result<std::filesystem::path> sites_dir(const Shell& shell);

ListRead<SiteMap> read_sites(const std::filesystem::path& dir);
ListRead<HelpingMap> read_helping(const std::filesystem::path& dir);
ListRead<AddressList> read_addresses(const std::filesystem::path& dir);
inline SiteMap load_sites(const std::filesystem::path& dir) { return read_sites(dir).value; }
inline HelpingMap load_helping(const std::filesystem::path& dir) { return read_helping(dir).value; }
inline AddressList load_addresses(const std::filesystem::path& dir) { return read_addresses(dir).value; }

// The files' text: pretty JSON, two-space indentation, no final line feed; an entry of
// `sites.json` is written with `port` before `cid`.
std::string sites_to_json(const SiteMap& sites);
std::string helping_to_json(const HelpingMap& helping);
std::string addresses_to_json(const AddressList& addresses);

// Each replaces the whole file through a temporary file and a rename.
Result<void> write_sites(const std::filesystem::path& dir, const SiteMap& sites);
Result<void> write_helping(const std::filesystem::path& dir, const HelpingMap& helping);
Result<void> write_addresses(const std::filesystem::path& dir, const AddressList& addresses);

// The carried Brackenmoor release record, as embedded in the program.
std::string_view release_record();
// The record's `cid` when it is a site address.
std::optional<std::string> carried_cid();

// `<cid>.car` in the sites folder when it is a regular file; else, for the carried CID,
// the resources folder's `brackenmoor.car`; else none.
std::optional<std::filesystem::path> car_path(const Shell& shell, std::string_view cid);

}  // namespace quorvel
