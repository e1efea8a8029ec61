// Runs a command on the screen-cast portal's PipeWire stream, as a GStreamer pipeline needs it:
//
//   portal_cast_tool COMMAND ARGS...
//
// selects the monitor through the portal (the session bus of the environment), replaces "{fd}"
// and "{node}" in the arguments with the PipeWire connection and the node, runs the command
// with the connection inherited, keeps the session open until it exits, and prints the
// command's CPU time and peak memory as "cpu_s rss_kb" (from its resource usage) on standard
// output. SIGINT and SIGTERM are passed on to the command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/portal/screencast_portal.h"

namespace {

pid_t child = -1;

void forward(int signo) {
  if (child > 0) kill(child, signo);
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: portal_cast_tool COMMAND ARGS...\n";
    return 2;
  }
  std::unique_ptr<qh::portal::ScreenCastSession> session;
  int fd = -1;
  try {
    session = qh::portal::ScreenCastSession::start({});
    fd = session->openPipeWireRemote();
  } catch (const qh::CaptureError& e) {
    std::cerr << "portal_cast_tool: " << e.description << "\n";
    return 1;
  }
  const std::string node = std::to_string(session->grant().nodeId);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(replaced(replaced(argv[i], "{fd}", std::to_string(fd)), "{node}", node));
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  signal(SIGINT, forward);
  signal(SIGTERM, forward);
  child = fork();
  if (child < 0) {
    std::perror("portal_cast_tool: fork");
    return 1;
  }
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // The portal's descriptor comes close-on-exec; the command needs it.
    if (fcntl(fd, F_SETFD, 0) != 0) _exit(126);
    execvp(pointers[0], pointers.data());
    std::perror("portal_cast_tool: exec");
    _exit(127);
  }
  close(fd);
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("portal_cast_tool: wait4");
      return 1;
    }
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%.2f %ld\n", cpu, usage.ru_maxrss);
  session->close();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
