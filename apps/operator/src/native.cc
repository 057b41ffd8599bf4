#include "operator/src/native.h"

#include <optional>
#include <system_error>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/text.h"
#include "runner/process.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <objbase.h>
#include <shellapi.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif
#endif

namespace nalto::op {

namespace {

constexpr const char* kObsidianOpenUrlPrefix = "obsidian://open?path=";

// A path as UTF-8 text on every platform (path::string() would use the
// ANSI code page on Windows).
std::string utf8_of(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

std::string detail::percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string build_obsidian_open_url(const fs::path& vault_root, const fs::path& file_path) {
  const Resolved file = resolve_beneath(vault_root, file_path, Leaf::kMayBeMissing);
  if (file.status != Containment::kInside) {
    throw ValidationError(utf8_of(file_path) + " is not inside the vault root " + utf8_of(vault_root));
  }
  return kObsidianOpenUrlPrefix + detail::percent_encode_path(utf8_of(file.path));
}

std::string detail::launcher_program(Platform platform) {
  switch (platform) {
    case Platform::kMacos:
      return "open";
    case Platform::kWindows:
      return "";
    case Platform::kLinux:
      break;
  }
  return "xdg-open";
}

detail::ShellOpenRequest detail::shell_open_request(std::string_view target) {
  if (!is_valid_utf8(target)) throw ValidationError("Cannot open a target that is not valid UTF-8");
  if (target.find('\0') != std::string_view::npos)
    throw ValidationError("Cannot open a target holding a NUL character");
  detail::ShellOpenRequest request{u"open", {}};
  request.file.reserve(target.size());
  for (char32_t cp : decode_utf8(target)) {
    if (cp < 0x10000) {
      request.file.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      request.file.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      request.file.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return request;
}

namespace {

// Carries out the request through ShellExecuteExW and returns once the shell
// has handed the target over. Throws std::system_error with the shell's
// error when it refuses. Elsewhere than on Windows it throws RuntimeError:
// there is no Windows shell to call.
void shell_open(const detail::ShellOpenRequest& request) {
#ifdef _WIN32
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 texts are handed to the shell as they are");
  // A handler may be a COM object, so the calling thread needs COM, as
  // ShellExecuteEx asks of its callers. A thread that already has COM in the
  // other mode keeps it (the call still works there).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Return only once the shell has handed the target over: the caller's
  // thread may end (and take COM down) right after.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = reinterpret_cast<LPCWSTR>(request.verb.c_str());
  info.lpFile = reinterpret_cast<LPCWSTR>(request.file.c_str());
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "The shell could not open it");
#else
  throw RuntimeError("The Windows shell is not available on this system");
#endif
}

}  // namespace

void open_url(const std::string& target, Platform platform) {
  if (platform == Platform::kWindows) {
    shell_open(detail::shell_open_request(target));
    return;
  }
  const std::string program = detail::launcher_program(platform);
  ProcessOptions options;
  options.argv = {program, target};
  // Throws ProcessStartError, the system's own error, when the launcher is
  // missing; that is deliberately not a LauncherError.
  ProcessResult result = run_process(options);
  if (result.exit_status != 0) {
    std::string err(strip(to_valid_utf8(result.stderr_text)));
    throw LauncherError(program + " exited " + std::to_string(result.exit_status) + ": " +
                        (err.empty() ? "(no stderr)" : err));
  }
}

std::string open_file_in_obsidian(const fs::path& vault_root, const fs::path& file_path, Platform platform) {
  std::string url = build_obsidian_open_url(vault_root, file_path);
  open_url(url, platform);
  return url;
}

void open_folder(const fs::path& folder, Platform platform) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw ValidationError(utf8_of(folder) + " is not a directory");
  // Absolute, so that a relative name beginning with "-" cannot pass for an
  // option of the launcher.
  fs::path absolute = fs::absolute(folder, ec);
  open_url(utf8_of(ec ? folder : absolute), platform);
}

}  // namespace nalto::op
