// A look at a shared library's file before the dynamic loader maps it: a file cut short (a
// broken copy, a full disk during an install) would be mapped beyond its end, and the loader
// would die of SIGBUS on the first page past it instead of failing. Header-only and free of the
// C++ runtime, for the launcher too.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace qh {

// Why `path` cannot be a whole 64-bit ELF file, or nullptr when every segment the loader maps
// and the section table lie inside it. A file that cannot be opened gives nullptr: the loader
// then says why in its own words.
inline const char* elfFileProblem(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const char* problem = nullptr;
  struct stat st {};
  Elf64_Ehdr header{};
  if (::fstat(fd, &st) != 0) {
    problem = nullptr;
  } else if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
             header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
             header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3) {
    problem = "not a whole ELF file";
  } else if (header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t sections = header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize;
    if (header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size || sections > size) {
      problem = "the file is truncated";
    }
    for (uint16_t i = 0; problem == nullptr && i < header.e_phnum; ++i) {
      Elf64_Phdr segment{};
      const auto at = static_cast<off_t>(header.e_phoff + uint64_t{i} * sizeof segment);
      if (::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment) ||
          (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > size)) {
        problem = "the file is truncated";
      }
    }
  }
  (void)::close(fd);  // read only: nothing to lose
  return problem;
}

}  // namespace qh
