// Reads the verdict of a QA review (the output file of a gate stage) and
// decides whether the project may advance past the gate.
//
// This is the one place that makes that decision, and it fails closed: text
// that does not confidently read as one of the two ready phrases resolves to
// BLOCKED.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nalto {

enum class QAVerdict { kReady, kBlocked };

// "ready" / "blocked", the values the HTTP layer sends.
std::string_view to_string(QAVerdict verdict);

struct QAVerdictResult {
  QAVerdict verdict = QAVerdict::kBlocked;
  // The phrase that decided, always in its upper-case form: "READY WITH
  // DEFERRALS", "READY TO HAND OFF" or "BLOCKED". Absent when nothing matched.
  std::optional<std::string> token;
  // Whole lines of the review around the deciding match, for display. Absent
  // when nothing matched.
  std::optional<std::string> reasoning_excerpt;

  bool operator==(const QAVerdictResult&) const = default;
};

// Decides the verdict of a review text. Never throws and stays linear in the
// size of the text, whatever it holds (megabytes, a single huge line,
// thousands of "verdict:" anchors, invalid UTF-8, which is read with U+FFFD
// replacements).
QAVerdictResult parse_qa_verdict(std::string_view output) noexcept;

}  // namespace nalto
