// Two test processes sequenced through a pair of pipes: each side tells the
// other when a step is done and waits for the other's step, with no sleeps.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zadtest {

class Steps {
 public:
  Steps() {
    EXPECT_EQ(pipe(toChild_), 0);
    EXPECT_EQ(pipe(toParent_), 0);
  }
  ~Steps() {
    for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) close(fd);
  }
  void TellChild() { Put(toChild_[1]); }
  void WaitChild() { Get(toParent_[0]); }
  void TellParent() { Put(toParent_[1]); }
  void WaitParent() { Get(toChild_[0]); }

 private:
  static void Put(int fd) {
    char c = 1;
    if (write(fd, &c, 1) != 1) _exit(3);
  }
  static void Get(int fd) {
    char c;
    if (read(fd, &c, 1) != 1) _exit(4);
  }
  int toChild_[2], toParent_[2];
};

// The child runs body; its exit status is 0 when every check held.
template <class F>
int RunChild(Steps& s, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    int bad = body(s);
    _exit(bad);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace zadtest
