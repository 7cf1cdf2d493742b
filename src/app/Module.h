// The program's modules: shared objects that hold a heavy library stack (GStreamer, the GUI
// toolkit) and that the program opens with dlopen only when it first needs them, so that a run
// that never uses them (`tvx --version`, a command-line share without WebRTC) never loads their
// libraries. Any thread may call these.
//
// A module carries its own copy of the core code it uses; tvx exports its symbols, so the
// program's copies (the logger, the settings) are the ones that run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvx {

// The symbol every module exports: a function that gives the build stamp it was made with. A
// module from another build (another version, compiler or build type) is refused: C++ types
// cross this boundary.
inline constexpr const char* MODULE_STAMP_SYMBOL = "tvx_module_stamp";

// Where the module `fileName` is looked for, in order: beside the executable (the build tree),
// then the installed layout's library folder (PREFIX/lib/tvx for PREFIX/bin/tvx).
std::vector<std::filesystem::path> moduleCandidates(const std::filesystem::path& executable,
                                                    const std::string& fileName);

// Whether one of the candidates is there at all: a file-system check that opens nothing.
bool moduleFound(const std::vector<std::filesystem::path>& candidates);

// The entry point of the first candidate that opens, carries this build's stamp and exports
// `entrySymbol`, or why none does. Opened modules stay open for the life of the process: what
// they start (threads, exit handlers, the toolkit) runs their code until the end.
struct ModuleEntry {
  void* entry = nullptr;
  std::string failure;
};
// `kind` names the module in the reasons ("WebRTC" gives "…: not a tvx WebRTC module").
ModuleEntry openModuleEntry(const std::vector<std::filesystem::path>& candidates, const char* entrySymbol,
                            const char* kind);

}  // namespace tvx
