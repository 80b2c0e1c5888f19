// A loopback stand-in for the model hub in tests: serves the files of a model folder at
// /<repo>/resolve/main/<file> with an ETag, honouring "Range: bytes=N-" (and If-Range: the whole
// file when the tag named is not the file's) as the hub does, and answers the next
// requests for a file as a test scripts them: errors, cut or short bodies, ignored ranges, and
// redirects to a path of its own or to a second loopback server (the hub sends large files to a
// content network on another host). Runs its own event loop on a background thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::test {

enum class HubAnswer {
  file,               // 200 with the file, or 206 from the byte Range asks for (416 past its end)
  not_found,          // 404 with a short body
  cut_midway,         // announces the answer `file` would give, sends half of it and closes
  short_file,         // 200 announcing and sending only the first half of the file
  ignore_range,       // 200 with the whole file whatever Range asks for
  wrong_range,        // 206 from byte 0 whatever Range asks for
  redirect_relative,  // 302 to /cdn/<file> on this server, with a body of its own
  redirect_away,      // 302 to /cdn/<file> on the second server
  redirect_loop,      // 302 to /loop, which redirects to itself
  stall,  // announces the whole file, sends half and stays silent until the client leaves
};

struct HubRequest {
  std::string target;
  std::string range;  // the Range header, empty when there was none
  std::string if_range;
};

class ModelHub {
 public:
  ModelHub(std::filesystem::path folder, std::string repo);
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  std::string endpoint() const;  // http://127.0.0.1:<port>
  // The entity tag, quotes included, that the hub sends with `file` as it is now.
  std::string etag(const std::string& file) const;
  // The answers to the next requests for `file` at its hub address; then HubAnswer::file.
  // /cdn/<file> always answers HubAnswer::file.
  void script(const std::string& file, std::vector<HubAnswer> answers);
  // Every request either server received, in order of arrival.
  std::vector<HubRequest> requests();

 private:
  struct Impl;
  std::filesystem::path folder_;
  std::string repo_;
  boost::asio::io_context ioc_;
  std::unique_ptr<Impl> impl_;
  std::mutex mutex_;
  std::map<std::string, std::deque<HubAnswer>> scripts_;
  std::vector<HubRequest> requests_;
  std::thread thread_;
};

}  // namespace tavrik::test
