#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrin::readings {

// Reads a small kernel file into `buffer` with plain read() calls: /proc and /sys files are
// generated on each read, so no stream layer or allocation is wanted. Text beyond the buffer
// is left unread. On failure, `error` says why.
inline std::optional<std::string_view> read_small_file(const std::string& path,
                                                       std::span<char> buffer, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), used);
}

// A kernel file kept open across calls and read with one pread() from offset 0: /proc
// regenerates the text on every read, and opening and closing it each time would cost more than
// the read itself. Reopens when the path changes or a read fails. One per thread.
class KernelFile {
 public:
  KernelFile() = default;
  ~KernelFile() { close(); }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  std::optional<std::string_view> read(const std::string& path, std::span<char> buffer,
                                       std::string& error) {
    if (path != path_) {
      close();
      path_ = path;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) break;
      ssize_t n;
      do {
        n = ::pread(fd_, buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
      close();
    }
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

}  // namespace ombrin::readings
