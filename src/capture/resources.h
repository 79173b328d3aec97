#pragma once
// Saving a kept page's resources: fetching them on worker threads in a few passes, naming
// each by its number and an extension, rewriting style sheets so that what they load is
// saved too, and counting what could not be saved.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::capture {

struct SaveLimits {
  std::size_t listed = 600;        // addresses taken from the page, and the longest address list
  int workers = 8;                 // per pass
  int passes = 4;
  std::size_t per_resource = 8388608;
  std::size_t total = 31457280;    // all saved bodies together
  std::chrono::milliseconds request_timeout{20000};
};

struct SavedFile {
  std::string name;  // "<number>.<extension>"
  std::string bytes;
};

struct SavedResources {
  std::vector<SavedFile> files;            // ascending by the names' bytes
  std::map<std::size_t, std::string> names;  // number -> name
  std::size_t missing = 0;
};

SavedResources save_kept_resources(const std::vector<std::string>& addresses, const SaveLimits& limits = {});

// The extension of a saved resource: by content type, else by the address's ending, else
// by the body's first bytes; "bin" when none tells.
std::string extension_for(std::string_view content_type, std::string_view address, std::string_view body);

// The placeholder of resource n: "__zelkeep_<n>__".
std::string placeholder(std::size_t n);

// Rewrites the url(...) references and quoted @import rules of a style sheet into
// placeholders; `resolve` gives the number of a raw reference, or none to leave it.
std::string rewrite_style_sheet(std::string_view text,
                                const std::function<std::optional<std::size_t>(std::string_view)>& resolve);

// Swaps every well-formed placeholder for `prefix` + the saved name, or for "data:," when
// that resource was not saved; anything that only looks like one stays.
std::string swap_placeholders(std::string_view text, const std::map<std::size_t, std::string>& names,
                              std::string_view prefix);

}  // namespace quorvel::capture
