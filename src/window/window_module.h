// The seam between the applications and the window module.
//
// The Linux window (GTK 3 + WebKitGTK) is built as a shared object of its
// own, `nalto-window-gtk.so`, installed beside the executables and opened at
// run time by window_loader.cc the first time a window function is called.
// A process that never shows a window (the headless service, the permission
// relay, `--version`) therefore never loads the toolkit or any of its
// libraries, and starts and stays as small as the service alone.
//
// The module exports one C function, kModuleEntry, returning its table of
// operations. Both sides are built from this tree by the same compiler in
// one build, so the table passes C++ types; kModuleAbi changes whenever it
// changes, and the loader refuses a module of another ABI.
#pragma once

#include <optional>
#include <string>

#include "window/window.h"

namespace nalto::window {

inline constexpr int kModuleAbi = 2;
inline constexpr const char* kModuleEntry = "nalto_window_module";

// Every entry behaves as the function of the same name in window.h; they
// may throw WindowError.
struct ModuleApi {
  int abi;
  // The module logs through a logger of its own; the loader hands it the
  // application's level (log::Level as int) before each run_window.
  void (*set_log_level)(int level);
  void (*run_window)(const WindowOptions& options);
  std::optional<std::string> (*choose_folder)(const std::string& title);
  std::optional<std::string> (*choose_file)(const std::string& title);
  bool (*request_attention)();
  void (*close_window)();
};

using ModuleEntry = const ModuleApi* (*)();

}  // namespace nalto::window
