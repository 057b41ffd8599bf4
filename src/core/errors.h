// Error kinds shared by every subsystem.
//
// Domain code throws these; only the HTTP layers catch them and map each kind
// to a status. Subsystems declare their own named kinds (WorkflowIOError,
// ConfigError, ...) next to the code that raises them, deriving from Error.
#pragma once

#include <stdexcept>
#include <string>

namespace nalto {

// Base of every error kind of the system. Carries one message text.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A bad value or content (a record that breaks its rules, text that is not
// what it claims to be).
class ValidationError : public Error {
  using Error::Error;
};

// A path that does not exist.
class NotFoundError : public Error {
  using Error::Error;
};

// Something is already there.
class AlreadyExistsError : public Error {
  using Error::Error;
};

// A lookup by id that finds nothing.
class MissingEntryError : public Error {
  using Error::Error;
};

// A failure that fits no other kind.
class RuntimeError : public Error {
  using Error::Error;
};

}  // namespace nalto
