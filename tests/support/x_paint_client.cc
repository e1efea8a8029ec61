/*
 * Runs qh_x_paint as a child process and turns each call into one command line on its standard
 * input. The public calls all go through send(), which blocks for one reply line before returning,
 * so commands and replies stay paired. Names go into the line unquoted and the client splits on
 * whitespace, so a name must not contain spaces.
 */
#include "tests/support/x_paint_client.h"

#include <cstdio>
#include <stdexcept>

namespace qh::test {

using namespace std::chrono_literals;

PaintClient::PaintClient(const std::string& display) {
  child_ = std::make_unique<Child>(std::vector<std::string>{QH_X_PAINT},
                                   RunOptions{.env = {{"DISPLAY", display}}});
  // The child prints "ready" only after its X connection succeeded; if that fails it exits, and
  // its error output goes into the exception.
  auto ready = child_->readLine(10s);
  if (!ready || ready->rfind("ready ", 0) != 0) {
    throw std::runtime_error("qh_x_paint did not start: " + child_->err());
  }
}

PaintClient::~PaintClient() {
  child_->write("quit\n");
  child_->wait(5s);
}

std::string PaintClient::send(const std::string& line) {
  child_->write(line + "\n");
  auto reply = child_->readLine(10s);
  if (!reply) throw std::runtime_error("qh_x_paint did not answer " + line);
  if (reply->rfind("ok", 0) != 0) throw std::runtime_error("qh_x_paint: " + *reply);
  // Drops the leading "ok ": "ok 4194305" gives "4194305", a bare "ok" gives an empty string.
  return reply->size() > 3 ? reply->substr(3) : std::string();
}

namespace {
std::string hex(uint32_t rgb) {
  // Six digits and the terminating zero fit because of the mask; 0xFF becomes "0000ff".
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb & 0xFFFFFF);
  return text;
}
}  // namespace

uint32_t PaintClient::window(const std::string& name, int x, int y, int width, int height,
                             uint32_t rgb) {
  return static_cast<uint32_t>(
      std::stoul(send("window " + name + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                      std::to_string(width) + " " + std::to_string(height) + " " + hex(rgb))));
}
void PaintClient::color(const std::string& name, uint32_t rgb) {
  send("color " + name + " " + hex(rgb));
}
void PaintClient::animate(const std::string& name, bool on) {
  send("animate " + name + (on ? " on" : " off"));
}
void PaintClient::map(const std::string& name) { send("map " + name); }
void PaintClient::unmap(const std::string& name) { send("unmap " + name); }
void PaintClient::raise(const std::string& name) { send("raise " + name); }
void PaintClient::move(const std::string& name, int x, int y) {
  send("move " + name + " " + std::to_string(x) + " " + std::to_string(y));
}
void PaintClient::destroy(const std::string& name) { send("destroy " + name); }

}  // namespace qh::test
