/*
 * Formats printf-style messages into stamped lines and hands each to standard error or to a
 * capture string. The four level methods come from one macro and all lead to emit, which drops
 * messages below the level and builds the whole line before it takes g_mutex, so the lock covers
 * just the output. The level is atomic and is read without the lock.
 */
#include "core/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/mutex.h"

namespace nalto::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::kWarning)};
Mutex g_mutex;  // also keeps the order of lines
std::string* g_sink GUARDED_BY(g_mutex) = nullptr;

const char* level_name(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void configure_logging(Level level) { g_level = static_cast<int>(level); }
Level current_level() { return static_cast<Level>(g_level.load()); }

// The string stays the caller's and must outlive its use here; passing null sends lines back to
// standard error.
void detail::capture_to(std::string* sink) {
  MutexLock lock(g_mutex);
  g_sink = sink;
}

void Logger::emit(Level level, const char* fmt, va_list args) const {
  if (static_cast<int>(level) < g_level.load()) return;
  char msg[4096];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass takes a copy and args stays fresh
  // for a second.
  va_copy(copy, args);
  int n = std::vsnprintf(msg, sizeof msg, fmt, copy);
  va_end(copy);
  std::string text;
  // n excludes the final NUL: 4095 characters still fit, 4096 need the second pass, with one extra
  // byte for the NUL that is then cut off.
  if (n >= static_cast<int>(sizeof msg)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
  } else {
    text = msg;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char line_head[160];
  std::snprintf(line_head, sizeof line_head, "%s,%03d %-7s %s: ", stamp, static_cast<int>(tv.tv_usec / 1000),
                level_name(level), name_);
  std::string line = line_head + text + "\n";
  MutexLock lock(g_mutex);
  if (g_sink) {
    g_sink->append(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

#define NALTO_LOG_METHOD(method, lvl)              \
  void Logger::method(const char* fmt, ...) const { \
    va_list args;                                   \
    va_start(args, fmt);                            \
    emit(Level::lvl, fmt, args);                    \
    va_end(args);                                   \
  }
NALTO_LOG_METHOD(debug, kDebug)
NALTO_LOG_METHOD(info, kInfo)
NALTO_LOG_METHOD(warning, kWarning)
NALTO_LOG_METHOD(error, kError)
#undef NALTO_LOG_METHOD

}  // namespace nalto::log
