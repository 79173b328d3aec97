#pragma once
// The configuration fixed when the application is built: product, version, windows,
// the security policy of the application's own pages, the embedded web assets and the
// shell commands that those pages may call.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

extern const char* const kProduct;
extern const char* const kVersion;
extern const char* const kIdentifier;  // also the data folder's name and the bus name
extern const char* const kDescription;
extern const char* const kSecurityPolicy;
// The card-payment provider's base address (settings.json `payment.base`).
extern const char* const kPaymentBase;

struct Asset {
  const char* path;  // "/index.html"
  const unsigned char* data;  // brotli-compressed
  std::size_t compressed_size;
  std::size_t size;
};
const std::vector<Asset>& assets();

// The asset's bytes, decompressed; none for a path that isn't one of the assets.
std::optional<std::string> asset_bytes(std::string_view path);
std::string_view asset_type(std::string_view path);

// The policy as the pages are served it: the node's source is the node's own address, and
// `test_connect` (QUORVEL_TEST_CONNECT: http origins of a test's fakes, separated by
// blanks) adds sources to connect-src. A source that is not a plain origin is ignored.
std::string served_policy(std::string_view node_url, const char* test_connect);

// The origin the application's own pages are served from.
inline constexpr std::string_view kAppScheme = "quorvel";
inline constexpr std::string_view kAppOrigin = "quorvel://app";

struct WindowSpec {
  const char* label;
  const char* url;
  const char* title;
  int width, height, min_width, min_height;
};
const WindowSpec& main_window();
inline constexpr WindowSpec kAskWindow{"ask", "ask.html", "Quorvel", 400, 260, 400, 260};

inline constexpr std::string_view kDeepLinkSchemes[] = {"web+zel", "tolm"};

// The windows whose scripts may call commands at all.
bool window_may_call(std::string_view label);

// Whether a shell command ("plugin:<facility>|<command>") is granted to the pages.
bool shell_command_allowed(std::string_view command);
std::size_t shell_command_count();

// The opener's scope: mailto:, tel:, http:// and https:// only.
bool opener_may_open(std::string_view url);

}  // namespace quorvel::config
