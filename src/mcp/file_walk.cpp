// Folder walks for the MCP tools (see file_walk.hpp). Each folder is opened relative to its
// parent's descriptor without following links, so a link swapped in during the walk cannot lead
// it elsewhere; the descriptors of the folders on the current branch stay open until it is done.
#include "mcp/file_walk.hpp"

#include "core/file_descriptor.hpp"
#include "core/text.hpp"
#include "mcp/gitignore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrik::mcp::file_walk {

namespace {

using Clock = std::chrono::steady_clock;
using core::FileDescriptor;

constexpr std::size_t BINARY_PROBE = 8000;

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool inside(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The names in a folder, sorted; "." and ".." left out.
std::vector<std::string> folder_names(int folder_fd) {
  std::vector<std::string> names;
  const int fd = ::dup(folder_fd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The whole content of an open file of at most `max` bytes; nothing when it is larger, not a
// regular file, or a read fails.
enum class ReadResult { ok, too_large, unreadable };
ReadResult read_all(int fd, std::uint64_t max, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::unreadable;
  if (static_cast<std::uint64_t>(info.st_size) > max) return ReadResult::too_large;
  out.clear();
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::unreadable;
    if (n == 0) return ReadResult::ok;
    out.append(block, static_cast<std::size_t>(n));
    // A file that grew past the limit while it was read.
    if (out.size() > max) return ReadResult::too_large;
  }
}

// What a named path is; throws PathError when it cannot be used.
struct stat named_status(const std::string& path) {
  if (path.empty() || path.front() != '/')
    throw PathError("'" + path + "' is not an absolute path: give the full path, from /");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw PathError("'" + path + "' does not exist");
    throw PathError("cannot read '" + path + "': " + std::strerror(errno));
  }
  return info;
}

struct RuleSet {
  std::size_t depth;  // segments from the top folder to the folder of the .gitignore
  std::vector<gitignore::Rule> rules;
};

// A folder on the current branch of the walk.
struct Frame {
  FileDescriptor fd;
  std::string shown;      // the path as the caller names it
  std::string canonical;  // without links
  std::vector<std::string> names;
  std::size_t next = 0;
  std::size_t rule_sets = 0;  // rule sets in force once this folder's own is added
};
// A list: frames never move, so their descriptors stay owned where they are.
using Stack = std::list<Frame>;

class Walker {
 public:
  explicit Walker(const Limits& limits)
      : limits_(limits), deadline_(Clock::now() + limits.max_time) {}

  void named(const std::string& path) {
    if (!walk_.cut.empty()) return;
    const struct stat info = named_status(path);
    const std::optional<std::string> canonical = real_path(path);
    if (!canonical) throw PathError("cannot resolve '" + path + "': " + std::strerror(errno));
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    if (S_ISDIR(info.st_mode)) {
      folder(shown, *canonical);
    } else if (S_ISREG(info.st_mode)) {
      const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!fd.is_open()) throw PathError("cannot read '" + path + "': " + std::strerror(errno));
      take(fd.get(), shown, *canonical);
    } else {
      throw PathError("'" + path + "' is neither a file nor a folder");
    }
  }

  Walk finish() { return std::move(walk_); }

 private:
  bool limit_reached() {
    if (!walk_.cut.empty()) return true;
    if (Clock::now() >= deadline_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.max_time);
      walk_.cut = "the time limit of " + std::to_string(seconds.count()) + " s";
    } else if (entries_ >= limits_.max_entries) {
      walk_.cut = "the limit of " + std::to_string(limits_.max_entries) + " folder entries";
    }
    return !walk_.cut.empty();
  }

  // Reads one file into the walk, unless it was read before or is left out.
  void take(int fd, const std::string& shown, const std::string& canonical) {
    if (!seen_.insert(canonical).second) return;
    if (walk_.files.size() >= limits_.max_files) {
      walk_.cut = "the limit of " + std::to_string(limits_.max_files) + " files";
      return;
    }
    std::string content;
    switch (read_all(fd, MAX_FILE_BYTES, content)) {
      case ReadResult::too_large:
        ++walk_.too_large;
        return;
      case ReadResult::unreadable:
        ++walk_.unreadable;
        return;
      case ReadResult::ok:
        break;
    }
    if (content.substr(0, BINARY_PROBE).find('\0') != std::string::npos) {
      ++walk_.binary;
      return;
    }
    if (walk_.bytes + content.size() > limits_.max_bytes) {
      walk_.cut = "the limit of " + std::to_string(limits_.max_bytes) + " bytes read";
      return;
    }
    walk_.bytes += content.size();
    if (!core::is_valid_utf8(content)) content = core::to_utf8(core::to_u32(content));
    walk_.files.push_back({shown, std::move(content)});
  }

  // The rules of the .gitignore files above a walked folder, up to the top of its repository
  // (the nearest folder holding .git); none when the folder is in no repository.
  void ancestor_rules(const std::vector<std::string>& segments) {
    std::optional<std::size_t> top;
    // From the walked folder itself up to "/".
    for (std::size_t depth = segments.size() + 1; depth-- > 0;) {
      std::string candidate;
      for (std::size_t i = 0; i < depth; ++i) candidate += "/" + segments[i];
      struct stat info {};
      if (::lstat((candidate + "/.git").c_str(), &info) == 0) {
        top = depth;
        break;
      }
    }
    if (!top) return;
    std::string folder;
    for (std::size_t i = 0; i < *top; ++i) folder += "/" + segments[i];
    for (std::size_t depth = *top; depth < segments.size(); ++depth) {
      const FileDescriptor fd(
          ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.is_open()) add_rules(fd.get(), depth - *top);
      folder += "/" + segments[depth];
    }
    base_ = std::vector<std::string>(segments.begin() + static_cast<std::ptrdiff_t>(*top),
                                     segments.end());
  }

  void add_rules(int folder_fd, std::size_t depth) {
    const FileDescriptor fd(
        ::openat(folder_fd, ".gitignore", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return;
    std::string text;
    if (read_all(fd.get(), MAX_FILE_BYTES, text) != ReadResult::ok) return;
    std::vector<gitignore::Rule> rules = gitignore::parse(text);
    if (!rules.empty()) rule_sets_.push_back({depth, std::move(rules)});
  }

  bool is_ignored(const std::string& name, bool is_folder) {
    std::vector<std::string_view> full(path_.begin(), path_.end());
    full.emplace_back(name);
    gitignore::Verdict verdict = gitignore::Verdict::none;
    for (const RuleSet& set : rule_sets_) {
      const std::vector<std::string_view> relative(
          full.begin() + static_cast<std::ptrdiff_t>(set.depth), full.end());
      const gitignore::Verdict said = gitignore::judge(set.rules, relative, is_folder);
      if (said != gitignore::Verdict::none) verdict = said;
    }
    return verdict == gitignore::Verdict::ignored;
  }

  void folder(const std::string& shown, const std::string& canonical) {
    const int root = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw PathError("cannot read '" + shown + "': " + std::strerror(errno));
    rule_sets_.clear();
    base_.clear();
    ancestor_rules(split_path(canonical));
    path_ = base_;
    root_ = canonical;
    Stack stack;
    open_frame(stack, root, shown, canonical);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.names.size()) {
        stack.pop_back();
        if (!stack.empty()) {
          path_.pop_back();
          rule_sets_.resize(stack.back().rule_sets);
        }
        continue;
      }
      if (limit_reached()) return;
      ++entries_;
      const std::string name = frame.names[frame.next++];
      entry(stack, name);
    }
  }

  // Takes `fd`, an open folder.
  void open_frame(Stack& stack, int fd, std::string shown, std::string canonical) {
    Frame& frame = stack.emplace_back();
    frame.fd.reset(fd);
    add_rules(fd, path_.size());
    frame.names = folder_names(fd);
    frame.shown = std::move(shown);
    frame.canonical = std::move(canonical);
    frame.rule_sets = rule_sets_.size();
  }

  void entry(Stack& stack, const std::string& name) {
    if (name == ".git") return;
    const Frame& frame = stack.back();
    const std::string shown = frame.shown == "/" ? "/" + name : frame.shown + "/" + name;
    const std::string canonical =
        frame.canonical == "/" ? "/" + name : frame.canonical + "/" + name;
    struct stat info {};
    if (::fstatat(frame.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ++walk_.unreadable;
      return;
    }
    if (S_ISDIR(info.st_mode)) {
      if (is_ignored(name, true)) {
        ++walk_.ignored;
        return;
      }
      const int fd =
          ::openat(frame.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ++walk_.unreadable;
        return;
      }
      path_.push_back(name);
      open_frame(stack, fd, shown, canonical);
      return;
    }
    if (S_ISREG(info.st_mode)) {
      if (is_ignored(name, false)) {
        ++walk_.ignored;
        return;
      }
      const FileDescriptor fd(
          ::openat(frame.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.is_open()) {
        ++walk_.unreadable;
        return;
      }
      take(fd.get(), shown, canonical);
      return;
    }
    if (S_ISLNK(info.st_mode)) {
      link(shown, name);
      return;
    }
    ++walk_.unreadable;
  }

  // A link is read only when it ends at a regular file inside the walked folder.
  void link(const std::string& shown, const std::string& name) {
    const std::optional<std::string> target = real_path(shown);
    struct stat info {};
    if (!target || !inside(*target, root_) || ::stat(target->c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
      ++walk_.links_not_followed;
      return;
    }
    if (is_ignored(name, false)) {
      ++walk_.ignored;
      return;
    }
    const FileDescriptor fd(
        ::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) {
      ++walk_.unreadable;
      return;
    }
    take(fd.get(), shown, *target);
  }

  const Limits& limits_;
  const Clock::time_point deadline_;
  Walk walk_;
  std::set<std::string> seen_;  // canonical paths of the files taken or left out
  std::size_t entries_ = 0;
  std::vector<RuleSet> rule_sets_;  // shallow to deep
  std::vector<std::string> base_;   // the walked folder's segments below the repository's top
  std::vector<std::string> path_;   // base_ and the segments down to the current folder
  std::string root_;                // the walked folder, canonical
};

}  // namespace

Walk walk(const std::vector<std::string>& paths, const Limits& limits) {
  Walker walker(limits);
  for (const std::string& path : paths) walker.named(path);
  return walker.finish();
}

std::string read_file(const std::string& path, std::uint64_t max_bytes) {
  const struct stat info = named_status(path);
  if (!S_ISREG(info.st_mode)) throw PathError("'" + path + "' is not a file");
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) throw PathError("cannot read '" + path + "': " + std::strerror(errno));
  std::string bytes;
  switch (read_all(fd.get(), max_bytes, bytes)) {
    case ReadResult::ok:
      return bytes;
    case ReadResult::too_large:
      throw PathError("'" + path + "' is larger than " + std::to_string(max_bytes >> 20) +
                      " MiB, the most the engine reads");
    case ReadResult::unreadable:
      break;
  }
  throw PathError("cannot read '" + path + "'");
}

}  // namespace tavrik::mcp::file_walk
