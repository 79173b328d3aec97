#pragma once
// Writing files so that a crash never leaves half of one: the bytes go to a `.part`
// file beside the target, which is synced and then renamed into place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "main/base/result.h"

namespace quorvel {

// Writes every byte, going on after interruptions; false on an error (errno tells which).
bool write_all(int fd, std::string_view bytes);

// Makes a rename or a new file in the folder durable; failures are ignored.
void sync_folder(const std::filesystem::path& dir);

// The file is created 0666 less the person's umask, or with exactly `forced` (a secret's
// 0600, whatever the umask allows).
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<mode_t> forced = std::nullopt);
// The same with the temporary file named by the caller.
Result<void> write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& part,
                               std::string_view bytes, std::optional<mode_t> forced = std::nullopt);

// The whole content of a file (links followed), or the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvel
