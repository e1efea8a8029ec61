// measured_run OUT PROGRAM [ARG...]: runs the program and writes its user and system CPU
// (microseconds), peak RSS (KiB) and wait status to OUT as one line, "utime stime maxrss status".
//
// The benchmarks start programs through this rather than from Python or the shell: a child's
// peak RSS starts at its parent's size at fork, and this parent is about 1 MiB. SIGINT and
// SIGTERM are passed on to the program.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void forward(int sig) {
  if (child > 0) kill(child, sig);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measured_run OUT PROGRAM [ARG...]\n");
    return 2;
  }
  struct sigaction sa = {0};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0) return 2;
  child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    // EINTR from a forwarded signal: keep waiting.
  }
  FILE* out = fopen(argv[1], "w");
  if (!out) return 2;
  fprintf(out, "%ld %ld %ld %d\n", (long)usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec,
          (long)usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec, usage.ru_maxrss, status);
  if (fclose(out) != 0) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
