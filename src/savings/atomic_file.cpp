// Whole-file reads and atomic replacement (see atomic_file.hpp).
#include "savings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace tavrik::savings::atomic_file {

namespace fs = std::filesystem;

void throw_os_error(int error, std::string_view action, const fs::path& file) {
  throw std::system_error(error, std::generic_category(),
                          std::string(action) + " " + file.string());
}

// Reads straight into a string of the file's size.
int read_file(const fs::path& file, std::string& text) {
  const core::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    return errno;
  }
  // One byte beyond the size shows at once whether the file grew meanwhile.
  text.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      text.resize(filled);
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

void move_aside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot read the local clock");
  }
  char stamp[32];
  const std::string base =
      file.string() + ".unreadable-" +
      std::string(stamp, std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local));
  fs::path aside = base;
  for (int n = 1; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    throw_os_error(errno, "cannot move aside", file);
  }
}

PendingFile::PendingFile(fs::path target) : target_(std::move(target)) {
  // The pid and a counter keep names apart across processes and writes;
  // O_EXCL turns a leftover of a crashed run with the same pid into a retry.
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    path_ = target_;
    path_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_.get() >= 0) {
      return;
    }
    if (errno != EEXIST) {
      throw_os_error(errno, "cannot create", path_);
    }
  }
}

PendingFile::~PendingFile() {
  if (!committed_) {
    ::unlink(path_.c_str());
  }
}

void PendingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, "cannot write", path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Unbuffered writes leave nothing to flush in user space; fsync before the
// rename so that after a crash the name never points at unwritten data. The
// directory is not synced: losing the rename itself only brings back the
// previous content, which is whole.
void PendingFile::commit() {
  if (::fsync(fd_.get()) != 0) {
    throw_os_error(errno, "cannot sync", path_);
  }
  if (const int error = fd_.close()) {
    throw_os_error(error, "cannot write", path_);
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    throw_os_error(errno, "cannot replace", target_);
  }
  committed_ = true;
}

}  // namespace tavrik::savings::atomic_file
