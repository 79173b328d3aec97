#include "main/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace fs = std::filesystem;

namespace {
Err os_error() { return err(std::strerror(errno)); }
}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, std::optional<mode_t> forced) {
  fs::path part = target;
  part += ".part";
  return write_file_atomic(target, part, bytes, forced);
}

Result<void> write_file_atomic(const fs::path& target, const fs::path& part, std::string_view bytes,
                               std::optional<mode_t> forced) {
  // A .part file left by a crash would keep its own mode: the file is made afresh.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return os_error();
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, forced.value_or(0666));
  if (fd < 0) return os_error();
  if (forced && ::fchmod(fd, *forced) != 0) {
    Err e = os_error();
    ::close(fd);
    return e;
  }
  if (!write_all(fd, bytes)) {
    Err e = os_error();
    ::close(fd);
    ::unlink(part.c_str());
    return e;
  }
  bool synced = ::fsync(fd) == 0;
  Err sync_error = synced ? Err{} : os_error();
  if (::close(fd) != 0 && synced) {
    synced = false;
    sync_error = os_error();
  }
  if (!synced) {
    ::unlink(part.c_str());
    return sync_error;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    Err e = os_error();
    ::unlink(part.c_str());
    return e;
  }
  sync_folder(target.parent_path());
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Err e = os_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorvel
