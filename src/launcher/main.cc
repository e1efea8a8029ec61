// The executable a host starts. It prints the usage itself and hands every other run to the
// program module beside it (src/modules/program/), so that `--help` maps the C library and
// nothing else. Hence the C library alone here: no exceptions, no C++ runtime, no allocation
// (the build links it --as-needed, so a call into libstdc++ would show as a new dependency).
// It loads the program module as base/library_table.cc loads every other, and says so in the
// same words (a test compares them).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/elf_file.h"
#include "helper/usage.h"
#include "modules/program_table.h"

namespace {

using qh::modules::kProgramModuleFile;
using qh::modules::kProgramTableSymbol;
using qh::modules::ProgramTable;

// A bounded text being built; what does not fit is cut off.
struct Text {
  char bytes[4 * PATH_MAX];
  size_t length = 0;

  void append(const char* text) {
    for (; *text != '\0' && length + 1 < sizeof bytes; ++text) bytes[length++] = *text;
    bytes[length] = '\0';
  }
};

bool isPrintableAscii(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

// Appends `text` as the inside of a JSON string, with '?' for each byte that is not printable
// ASCII: anything else would need a UTF-8 check this file has no business doing.
void appendJsonText(Text& out, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    const char one[2] = {byte < 0x20 || byte > 0x7e ? '?' : *c, '\0'};
    if (*one == '"' || *one == '\\') out.append("\\");
    out.append(one);
  }
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    // Nowhere to report a failing standard stream; the exit status says the rest.
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void writeText(int fd, const Text& text) { writeAll(fd, text.bytes, text.length); }

// The program cannot run: on standard error a diagnostic, and on standard output the fatal
// "internal" error event the helper gives for a module it cannot load, both in the words of
// its loader (base/library_table.cc): `before`, the module's path, then `after`; exit 1. A path
// that is not printable ASCII is named in the event by its file name.
[[noreturn]] void cannotRun(const char* before, const char* path,
                            std::initializer_list<const char*> after) {
  Text diagnostic;
  diagnostic.append("[quillon-helper] ");
  diagnostic.append(before);
  diagnostic.append(path);
  for (const char* text : after) diagnostic.append(text);
  diagnostic.append("\n");
  writeText(STDERR_FILENO, diagnostic);

  Text event;
  event.append(R"({"type":"error","code":"internal","message":")");
  appendJsonText(event, before);
  appendJsonText(event, isPrintableAscii(path) ? path : kProgramModuleFile);
  for (const char* text : after) appendJsonText(event, text);
  event.append(R"(","fatal":true})");
  event.append("\n");
  writeText(STDOUT_FILENO, event);
  std::_Exit(1);
}

// The program module's path: the folder of the running executable, or the bare file name (which
// dlopen then looks for on the library path) when the kernel cannot say.
void programPath(Text& out) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    if (char* slash = std::strrchr(self, '/')) {
      slash[1] = '\0';
      out.append(self);
    }
  }
  out.append(kProgramModuleFile);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    writeAll(STDOUT_FILENO, qh::kUsage, sizeof qh::kUsage - 1);
    writeAll(STDOUT_FILENO, "\n", 1);
    return 0;
  }
  Text path;
  programPath(path);
  if (const char* problem = qh::elfFileProblem(path.bytes)) {
    cannotRun("cannot load the module ", path.bytes, {": ", problem});
  }
  // Never closed: the program ends the process.
  void* handle = ::dlopen(path.bytes, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    cannotRun("cannot load the module ", path.bytes,
              {": ", why != nullptr ? why : "unknown error"});
  }
  using Entry = const ProgramTable* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kProgramTableSymbol));
  const ProgramTable* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr) cannotRun("the module ", path.bytes, {" has no ", kProgramTableSymbol});
  if (std::strcmp(table->version, QH_VERSION) != 0) {
    cannotRun("the module ", path.bytes, {" is version ", table->version, ", not ", QH_VERSION});
  }
  table->run(argc, argv);
  return 1;
}
