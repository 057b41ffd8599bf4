// What a route answers: a status, a body (whole or streamed) and headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "http/stream.h"

namespace nalto::http {

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type (and no body)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  StreamProducer producer;  // set: the body is streamed, `body` is unused
  // Set: the body is this text, shared with other answers (one listing that
  // several clients asked for at once); `body` is unused.
  std::shared_ptr<const std::string> shared_body;

  // `body` as compact UTF-8 JSON, "application/json". Any status and any
  // JSON value (a refusal with a body of its own, for instance).
  static Response json(const Json& body, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response shared_text(std::shared_ptr<const std::string> body, int status, std::string content_type);
  // No body at all (204 by default).
  static Response empty(int status = 204);
  // A chunked response whose body `producer` writes (see stream.h).
  static Response stream(std::string content_type, StreamProducer producer, int status = 200);

  Response& with_header(std::string name, std::string value);

  // The body as sent (not for a streamed answer).
  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

}  // namespace nalto::http
