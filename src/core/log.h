// Logging: one logger per module, named after it, printf-style messages.
//
// Lines look like
//   2025-03-01 09:15:02,123 INFO    workflow_io: Saved workflow acme
// (time stamp, level name left-aligned in seven characters, logger name,
// colon, blank, message). Output goes to standard error; nothing is written
// below the configured level (warning until configure_logging is called).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace nalto::log {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

void configure_logging(Level level);
Level current_level();

class Logger {
 public:
  explicit constexpr Logger(const char* name) : name_(name) {}
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  const char* name() const { return name_; }

 private:
  void emit(Level level, const char* fmt, va_list args) const;
  const char* name_;
};

namespace detail {

// Test hook: when set, lines go to this string instead of standard error.
void capture_to(std::string* sink);

}  // namespace detail

}  // namespace nalto::log
