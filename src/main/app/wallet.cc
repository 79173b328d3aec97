#include "main/app/wallet.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/base/files.h"
#include "main/shell/shell.h"
#include "main/base/text.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kOwnerOnly = 0600;

bool is_hex_value(std::string_view text, std::size_t digits) {
  return text.size() == 2 + digits && text.starts_with("0x") && is_hex_digits(text.substr(2));
}

std::optional<std::string> read_bytes(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  return std::move(bytes.value());
}

// Keeps the current wallet.json as an earlier copy before it is replaced. A copy of the same
// second that holds other bytes (another key, or another secret) is never overwritten: the
// next free name takes the copy instead. Failures are ignored, as a missing copy must not
// stop the person from saving their key.
void keep_earlier_copy(const fs::path& file, std::time_t now) {
  auto bytes = read_bytes(file);
  if (!bytes) return;
  const fs::path dir = file.parent_path();
  const std::string stem = "wallet-" + std::to_string(now < 0 ? 0 : now);
  for (int n = 1; n <= 1000; ++n) {
    fs::path copy = dir / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
      if (errno != EEXIST) return;
      if (read_bytes(copy) == bytes) {
        ::chmod(copy.c_str(), kOwnerOnly);  // an older copy may have been readable by others
        return;
      }
      continue;
    }
    bool ok = ::fchmod(fd, kOwnerOnly) == 0 && write_all(fd, *bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(copy.c_str());
      return;
    }
    sync_folder(dir);
    return;
  }
}

}  // namespace

Result<fs::path> wallet_path(const Shell& shell) {
  auto dir = shell.data_dir();
  if (!dir) return err("no data folder");
  return *dir / "wallet.json";
}

std::optional<json> read_wallet(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes) return std::nullopt;
  return parse_json(*bytes);
}

Result<void> save_wallet(const fs::path& file, std::string_view key_in, std::string_view address_in,
                         std::optional<std::string_view> secret_in, std::time_t now) {
  std::optional<json> previous = read_wallet(file);
  std::string key = ascii_lower(trim_space(key_in));
  std::string address = ascii_lower(trim_space(address_in));
  if (!is_hex_value(key, 64) || !is_hex_value(address, 40)) return err("That isn't a key.");

  std::optional<std::string> secret;
  if (secret_in) {
    secret = ascii_lower(trim_space(*secret_in));
    if (!is_hex_value(*secret, 64)) return err("That isn't a key.");
  } else if (previous && previous->is_object()) {
    // The same key again without a secret keeps the stored one as it was written.
    auto k = previous->find("key");
    auto s = previous->find("secret");
    if (k != previous->end() && k->is_string() && k->get_ref<const std::string&>() == key && s != previous->end() &&
        s->is_string() && is_hex_value(s->get_ref<const std::string&>(), 64)) {
      secret = s->get<std::string>();
    }
  }

  json wallet = {{"address", address}, {"key", key}};
  if (secret) wallet["secret"] = *secret;

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(ec.message());

  struct stat st;
  if (::stat(file.c_str(), &st) == 0) keep_earlier_copy(file, now);

  fs::path part = file;
  part.replace_extension(".part");
  return write_file_atomic(file, part, to_file_text(wallet), kOwnerOnly);
}

Answer wallet_get(Context& ctx, const Call&, const Args&) {
  auto file = wallet_path(ctx.shell);
  if (!file) return Answer::none();
  auto wallet = read_wallet(*file);
  return wallet ? Answer::of(std::move(*wallet)) : Answer::none();
}

Answer wallet_set(Context& ctx, const Call&, const Args& args) {
  auto file = wallet_path(ctx.shell);
  if (!file) return Answer::error(file.error());
  std::optional<std::string> secret = args.opt_text("secret");
  std::optional<std::string_view> secret_view;
  if (secret) secret_view = *secret;
  return Answer::from(save_wallet(*file, args.text("key"), args.text("address"), secret_view, std::time(nullptr)));
}

}  // namespace quorvel
