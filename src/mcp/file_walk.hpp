// The files behind the `paths` of an MCP tool call: named files as they are, named folders walked
// depth first in byte order of names. A walk leaves out what git would (`.git`, and what the
// .gitignore files of the folder, of the folders inside it and of its folders up to the top of
// its repository exclude), binary files (a NUL byte in the first 8000 bytes, git's test), files
// over MAX_FILE_BYTES and anything that is neither a file nor a folder (a FIFO could block a
// read for ever). A symbolic link inside a walked folder is followed only to a file inside that
// folder; a link to a folder is never descended, so a walk cannot loop. A file reached twice is
// read once. Bytes that are not UTF-8 are read as U+FFFD, as a JSON body could not carry them.
//
// The limits (files read, folder entries looked at, bytes read, time) end the walk where they are
// reached, and the walk says which one did.
//
// Threads: walk() blocks on the file system and runs on a worker; any thread. Throws PathError
// for a named path that cannot be used, std::bad_alloc; never for what is found inside a folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::mcp::file_walk {

inline constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{1} << 20;

struct Limits {
  std::size_t max_files = 2000;
  std::size_t max_entries = 100'000;
  std::uint64_t max_bytes = 26214400;  // what an HTTP body may carry (service::MAX_BODY_BYTES)
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(10);
};

struct File {
  std::string path;  // the named path, or a walked folder's named path and the names below it
  std::string content;
};

struct Walk {
  std::vector<File> files;
  std::uint64_t bytes = 0;
  // What was left out, counted.
  std::size_t ignored = 0;  // by a .gitignore rule
  std::size_t binary = 0;
  std::size_t too_large = 0;
  std::size_t links_not_followed = 0;  // links out of their folder, to a folder, or dangling
  std::size_t unreadable = 0;          // special files, and entries that vanished or refused
  // Empty, or the limit that ended the walk early, e.g. "the limit of 2000 files".
  std::string cut;
};

// A named path that is not absolute, does not exist, cannot be read, or is neither a file nor a
// folder; what() says which, with the path, for the agent that named it.
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Walk walk(const std::vector<std::string>& paths, const Limits& limits = {});

// The bytes of one named file (a PDF), whole, as they are. Throws PathError as walk() does, and
// for a file over `max_bytes`.
std::string read_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace tavrik::mcp::file_walk
