// Test helpers: start a real program, read what it prints, stop it; pick free ports.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

inline std::string binDir() { return MARVANE_BIN_DIR; }

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh temporary directory, removed by its destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marvane-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port that was free a moment ago on 127.0.0.1, for TCP or (SOCK_DGRAM) for UDP.
inline int freePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process whose stdout and stderr go to files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    static int counter = 0;
    std::string base = (std::filesystem::temp_directory_path() /
                        ("marvane-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                           .string();
    out_ = base + ".out";
    err_ = base + ".err";
    // Everything the child needs is prepared before fork: other threads of the test may hold
    // the allocator's lock at that moment, so the child must not allocate before exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envStrings.emplace_back(kv);
    }
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : envStrings) envp.push_back(kv.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Never outlive the test, even when it is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    stop();
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    std::filesystem::remove(err_, ec);
  }

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

  // Waits until stdout (or stderr) contains text; returns the line holding it.
  std::optional<std::string> waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     bool onStderr = false) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::string s = onStderr ? err() : out();
      if (size_t p = s.find(text); p != std::string::npos) {
        size_t b = s.rfind('\n', p);
        b = b == std::string::npos ? 0 : b + 1;
        size_t e = s.find('\n', p);
        return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
      }
      if (exited()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // The port of a "listening on HOST:PORT" style line containing prefix.
  int portOf(const std::string& prefix) {
    auto line = waitFor(prefix);
    if (!line) return -1;
    return std::atoi(line->substr(line->rfind(':') + 1).c_str());
  }

  bool exited() {
    if (status_) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }

  // Waits for the process to end; its exit code, or -1 on timeout, or 128+signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  void kill(int sig = SIGKILL) {
    if (!exited()) ::kill(pid_, sig);
  }

  void stop() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(3)) == -1) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(3));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs a shell command and returns its stdout; exit code in *code.
inline std::string shell(const std::string& cmd, int* code = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The relay, an origin and test certificates, as real processes on loopback.
struct RelayRig {
  TempDir dir;
  std::string certs;
  std::unique_ptr<Process> origin;
  int originPort = -1, originTlsPort = -1;

  RelayRig() {
    certs = (dir.path() / "certs").string();
    shell(binDir() + "/devrelay --make-test-certs " + certs + " >/dev/null 2>&1");
    origin = std::make_unique<Process>(std::vector<std::string>{binDir() + "/testorigin", "--listen", "127.0.0.1:0",
                                                                "--tls-listen", "127.0.0.1:0", "--cert",
                                                                certs + "/cert.pem", "--key", certs + "/key.pem"});
    originPort = origin->portOf("listening on 127.0.0.1:");
    originTlsPort = origin->portOf("tls listening on");
  }

  std::string cert(const std::string& name) const { return certs + "/" + name; }

  // Starts a devrelay with extra arguments; returns it with its port in *port.
  std::unique_ptr<Process> relay(std::vector<std::string> extra, int* port, const std::string& certName = "cert.pem",
                                 const std::string& keyName = "key.pem") const {
    std::vector<std::string> argv{binDir() + "/devrelay", "--listen", "127.0.0.1:0", "--cert", cert(certName), "--key",
                                  cert(keyName)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv);
    *port = p->portOf("listening on");
    return p;
  }
};

// One rig per test program whose test CA the process trusts: the TLS client loads its trust
// anchors once per process.
inline RelayRig& trustedRelayRig() {
  static std::unique_ptr<RelayRig> r = [] {
    auto rr = std::make_unique<RelayRig>();
    setenv("SSL_CERT_FILE", rr->cert("ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    return rr;
  }();
  return *r;
}

}  // namespace testsupport
