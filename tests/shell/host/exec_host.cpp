// A process that exits into another program through HeadlessApp::exit_into,
// leaving behind what the relaunch must clean up first: a child that ignores
// SIGTERM, an unreaped one, a descriptor without close-on-exec, an ignored
// SIGPIPE and a blocked signal; the exit comes from a thread that blocks
// every signal, as the runtime's pool threads do.
//   exec_host <report> <target> [args...]
// Appends "host-pid", "stubborn", "exit-sequence" and "pre-exec" lines to
// <report>; exits 3 if the exec never happened.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_app.h"

namespace {

void note(const char* report, const std::string& line) {
  std::ofstream(report, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* report = argv[1];
  note(report, "host-pid: " + std::to_string(getpid()));

  signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (open("/dev/null", O_RDONLY) < 0) return 2;  // deliberately inheritable

  int ready[2];
  if (pipe(ready) != 0) return 2;
  const pid_t stubborn = fork();
  if (stubborn == 0) {
    signal(SIGTERM, SIG_IGN);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  close(ready[1]);
  note(report, "stubborn: " + std::to_string(stubborn));
  if (fork() == 0) _exit(0);  // left unreaped

  harbrine::HeadlessApp app;
  app.set_exit_sequence([report] { note(report, "exit-sequence"); });
  app.add_pre_exec_hook([report] { note(report, "pre-exec"); });
  std::vector<std::string> args(argv + 3, argv + argc);
  std::thread pool_thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    app.exit_into(argv[2], args);
  });
  pool_thread.join();
  app.run_until([] { return false; }, std::chrono::seconds(20));
  return 3;
}
