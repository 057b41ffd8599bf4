// Request checks that protect a service bound to the loopback interface from
// web pages in the user's browser: DNS rebinding (a foreign name resolving
// to 127.0.0.1) and cross-site form or fetch posts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nalto::http {

// A Host header naming the loopback interface: 127.0.0.1, localhost or
// [::1], optionally followed by ":<digits>". Host names compare without case.
bool is_loopback_host(std::string_view host);

// An Origin header of a page served from the loopback interface:
// http:// or https:// followed by a loopback host as above, nothing after.
bool is_loopback_origin(std::string_view origin);

// A media type of JSON: application/json or any */*+json, parameters
// (";charset=utf-8") allowed, without case.
bool is_json_content_type(std::string_view content_type);

// Cross-origin resource sharing: the listed origins may call with any
// method and any request headers, without credentials.
struct CorsPolicy {
  std::vector<std::string> allowed_origins;
  bool allows(std::string_view origin) const;
};

}  // namespace nalto::http
