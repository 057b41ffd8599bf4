// Collects what the logger writes while it lives, at info level and above;
// the previous level and destination come back when it goes. One at a time.
#pragma once

#include <string>

#include "core/log.h"

namespace nalto::testing {

class LogCapture {
 public:
  LogCapture() : level_(log::current_level()) {
    log::configure_logging(log::Level::kInfo);
    log::detail::capture_to(&text_);
  }
  ~LogCapture() {
    log::detail::capture_to(nullptr);
    log::configure_logging(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }
  bool has(const std::string& line) const { return text_.find(line) != std::string::npos; }

 private:
  log::Level level_;
  std::string text_;
};

}  // namespace nalto::testing
