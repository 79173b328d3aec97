#pragma once
// The wallet file: the person's key, its address and the secret that letters' keys come
// from, kept across runs in `wallet.json` (owner-only), with every earlier file kept beside
// it as `wallet-<seconds>.json`.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

class Shell;

Result<std::filesystem::path> wallet_path(const Shell& shell);

// What `wallet.json` holds, as JSON; none when it is missing, unreadable or not JSON.
std::optional<json> read_wallet(const std::filesystem::path& file);

// Checks and stores a wallet at `file`; `now` names the earlier copy.
Result<void> save_wallet(const std::filesystem::path& file, std::string_view key, std::string_view address,
                         std::optional<std::string_view> secret, std::time_t now);

Answer wallet_get(Context& ctx, const Call&, const Args&);
Answer wallet_set(Context& ctx, const Call&, const Args& args);

}  // namespace quorvel
