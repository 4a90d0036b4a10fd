// Starts the test data manager for a test and stops it by its pid: the
// program is found in the build directory (ZAD_TEST_BIN_DIR), its port read
// from the "PORT <n>" line it prints, with a hard time limit on both.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace dataman {

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Starts the program with the options given; false when it did not report
  // a port within the time limit.
  bool Start(const std::vector<std::string>& args, const std::string& logFile) {
    const char* dir = getenv("ZAD_TEST_BIN_DIR");
    std::string prog = std::string(dir ? dir : ".") + "/zad_dataman";
    log_ = logFile;
    unlink(logFile.c_str());  // a log of this run only
    int out[2];
    if (pipe(out) != 0) return false;
    std::vector<std::string> all{prog, "--log", logFile};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      // It ends with the test, and holds none of the test's output streams.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(null);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& s : all) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    if (sscanf(line.c_str(), "PORT %d", &port_) != 1) {
      Stop();
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The lines the program logged so far.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The logged lines that begin with the prefix.
  std::vector<std::string> Log(const std::string& prefix) const {
    std::vector<std::string> r;
    for (const std::string& l : Log())
      if (l.compare(0, prefix.size(), prefix) == 0) r.push_back(l);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace dataman
