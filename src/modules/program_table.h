// What the executable takes from the program module: the whole helper but its usage text. In
// plain C types, so that the executable needs no more than the C library (see src/launcher/).
#pragma once

namespace qh::modules {

struct ProgramTable {
  const char* version;
  // Runs the subcommand argv names; never returns (the process ends through the helper's exits).
  void (*run)(int argc, char** argv);
};

// The file name, beside the executable, and the symbol it exports its table by.
inline constexpr char kProgramModuleFile[] = "quillon-helper-program.so";
inline constexpr char kProgramTableSymbol[] = "qh_program_module_table";

}  // namespace qh::modules
