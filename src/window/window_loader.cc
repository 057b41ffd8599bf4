// The Linux window as the applications see it: window.h forwarded to the
// window module (see window_module.h), opened on first use from the folder
// of the running executable and kept for the life of the process (the
// toolkit cannot be unloaded).

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "window/window.h"
#include "window/window_module.h"

namespace nalto::window {

namespace {

std::filesystem::path module_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / NALTO_WINDOW_MODULE_FILE;
}

// The module's table, or WindowError saying why there is none (the module
// file or one of the toolkit's libraries is missing, or the module is of
// another build). Loaded once; a failure is reported the same way each time.
const ModuleApi& module() {
  static std::once_flag once;
  static const ModuleApi* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string path = module_path().string();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      failure = "Cannot load the window module " + path + ": " + (why ? why : "unknown error");
      return;
    }
    auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
    const ModuleApi* table = entry ? entry() : nullptr;
    if (!table || table->abi != kModuleAbi) {
      failure = "The window module " + path + " belongs to another build of this program";
      return;
    }
    api = table;
  });
  if (!api) throw WindowError(failure);
  return *api;
}

// Runs a module call; any failure reaches the caller as a WindowError.
template <class Call>
auto forward(Call&& call) -> decltype(call(module())) {
  const ModuleApi& api = module();
  try {
    return call(api);
  } catch (const WindowError&) {
    throw;
  } catch (const std::exception& e) {
    throw WindowError(e.what());
  }
}

}  // namespace

bool available() { return true; }

void run_window(const WindowOptions& options) {
  forward([&](const ModuleApi& api) {
    api.set_log_level(static_cast<int>(log::current_level()));
    api.run_window(options);
  });
}

std::optional<std::string> choose_folder(const std::string& title) {
  return forward([&](const ModuleApi& api) { return api.choose_folder(title); });
}

std::optional<std::string> choose_file(const std::string& title) {
  return forward([&](const ModuleApi& api) { return api.choose_file(title); });
}

bool request_attention() {
  return forward([](const ModuleApi& api) { return api.request_attention(); });
}

void close_window() {
  // Without a loaded module no window can be open; a module that cannot be
  // loaded has nothing to close either.
  try {
    forward([](const ModuleApi& api) { api.close_window(); });
  } catch (const WindowError&) {
  }
}

}  // namespace nalto::window
