// Engine process control for black-box tests (see engine_process.hpp).
#include "support/engine_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrik::test {
namespace fs = std::filesystem;

namespace {

fs::path make_engine_dir() {
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("tavrik-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(TAVRIK_ENGINE_PATH, dir / "tavrik-motor");
  return dir;
}

pid_t spawn_engine(const fs::path& dir, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Unless a test says otherwise, the engine keeps its model cache in its own folder and fetches
  // from a closed loopback port: no test reaches the internet or another test's cache.
  merged["TAVRIK_CACHE_DIR"] = (dir / "cache").string();
  merged["TAVRIK_HF_ENDPOINT"] = "http://127.0.0.1:9";
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = (dir / "tavrik-motor").string();
  std::string log = (dir / "engine.log").string();
  char* argv[] = {exe.data(), nullptr};
  const pid_t parent = getpid();
  // fork and exec rather than posix_spawn, to ask for SIGKILL when this test process dies: a
  // test that crashes never leaves an engine holding the port. Only async-signal-safe calls
  // between the two.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start the engine");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test died before the request took effect
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_out = open("/dev/null", O_WRONLY);
    const int null_in = open("/dev/null", O_RDONLY);
    if (err < 0 || null_out < 0 || null_in < 0) _exit(127);
    dup2(err, 2);
    dup2(null_out, 1);
    dup2(null_in, 0);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

bool port_open() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), EngineProcess::PORT}, ec);
  return !ec;
}

}  // namespace

EngineProcess::EngineProcess(const std::map<std::string, std::string>& env)
    : dir_(make_engine_dir()) {
  pid_ = spawn_engine(dir_, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) throw std::runtime_error("the engine exited at start: " + log());
    // Its own start line, not just an open port: another engine may hold the port.
    if (log().find("listening on") != std::string::npos && port_open()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("the engine did not listen within 30 s");
}

EngineProcess::~EngineProcess() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool EngineProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int EngineProcess::stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

bool EngineProcess::stop_within(std::chrono::seconds grace) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void EngineProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string EngineProcess::log() const {
  std::ifstream in(dir_ / "engine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run_engine_to_exit(const fs::path& dir, std::string& stderr_text) {
  pid_t pid = spawn_engine(dir, {});
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(dir / "engine.log");
  std::stringstream text;
  text << in.rdbuf();
  stderr_text = text.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int EngineProcess::open_sockets() const {
  int sockets = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

}  // namespace tavrik::test
