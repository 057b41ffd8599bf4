// What a route answers: a status, a body (whole or streamed) and headers.
#pragma once

#include <string>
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

  // `body` as compact UTF-8 JSON, "application/json". Any status and any
  // JSON value (a refusal with a body of its own, for instance).
  static Response json(const Json& body, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // No body at all (204 by default).
  static Response empty(int status = 204);
  // A chunked response whose body `producer` writes (see stream.h).
  static Response stream(std::string content_type, StreamProducer producer, int status = 200);

  Response& with_header(std::string name, std::string value);
};

}  // namespace nalto::http
