// Holds a private headless Wayland desktop (the tests' fixture) for the benchmark scripts:
//
//   wayland_desktop_tool [WIDTHxHEIGHT]
//
// Prints the clients' environment as NAME=value lines, then "ready", and keeps the desktop
// until its standard input ends; then stops it.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/wayland_session.h"

int main(int argc, char** argv) {
  qh::test::WaylandSession::Options options;
  options.width = 1920;
  options.height = 1080;
  if (argc > 1 && std::sscanf(argv[1], "%dx%d", &options.width, &options.height) != 2) {
    std::cerr << "usage: wayland_desktop_tool [WIDTHxHEIGHT]\n";
    return 2;
  }
  if (auto missing = qh::test::WaylandSession::missingProgram()) {
    std::cerr << "wayland_desktop_tool: " << *missing << " is missing\n";
    return 3;
  }
  try {
    auto session = qh::test::WaylandSession::start(options);
    for (const auto& [name, value] : session->clientEnv())
      std::cout << name << "=" << value << "\n";
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    session->stop();
  } catch (const std::exception& e) {
    std::cerr << "wayland_desktop_tool: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
