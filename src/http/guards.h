// Request checks that protect a service bound to the loopback interface from
// web pages in the user's browser: DNS rebinding (a foreign name resolving
// to 127.0.0.1) and cross-site form or fetch posts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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

// The origins of a service's own pages when it listens on `bound_host`
// ("127.0.0.1" or "::1") and `port`: http://127.0.0.1:<port> (http://[::1]:
// <port>) and http://localhost:<port>.
std::vector<std::string> own_origins(std::string_view bound_host, int port);

// Sent with every answer: the declared type is the type (no sniffing), and
// no page address leaves with a link followed from a page.
inline constexpr std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// What a page of the service may load and who may show it (guards.cc).
extern const char* const kPageContentSecurityPolicy;

// Sent with the pages (the front-end's static files), besides kAnswerHeaders:
// the policy above and X-Frame-Options DENY.
struct PageHeader {
  const char* name;
  const char* value;
};
extern const PageHeader kPageHeaders[2];

}  // namespace nalto::http
