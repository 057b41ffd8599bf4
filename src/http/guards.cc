#include "http/guards.h"

#include <algorithm>
#include <cctype>

namespace nalto::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h.size() < name.size() || std::string_view(h).substr(0, name.size()) != name) continue;
    std::string_view rest = std::string_view(h).substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && all_digits(rest.substr(1))) return true;
  }
  return false;
}

bool is_loopback_origin(std::string_view origin) {
  std::string o = lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.size() > scheme.size() && std::string_view(o).substr(0, scheme.size()) == scheme) {
      return is_loopback_host(std::string_view(o).substr(scheme.size()));
    }
  }
  return false;
}

bool is_json_content_type(std::string_view content_type) {
  std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  size_t slash = media.find('/');
  return slash != std::string::npos && slash > 0 && media.size() > slash + 6 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

bool CorsPolicy::allows(std::string_view origin) const {
  return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
}

// Scripts, images, workers and connections from the service itself only,
// no inline script, no plug-ins, no <base>, no frame of any other page
// around it. Styles: the service's style sheets, and the <style> elements
// the editor writes its theme into at run time (its style module mounts them
// on the document; a nonce would have to be passed to every page load).
// Style attributes stay refused: rendered text aligns table columns with
// classes, and the scripts set styles through the CSSOM, which no policy
// restricts.
const char* const kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'none'; "
    "img-src 'self'; font-src 'self'; connect-src 'self'; worker-src 'self'; manifest-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'";

const PageHeader kPageHeaders[2] = {
    {"Content-Security-Policy", kPageContentSecurityPolicy},
    {"X-Frame-Options", "DENY"},
};

std::vector<std::string> own_origins(std::string_view bound_host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::string address = bound_host == "::1" ? "[::1]" : std::string(bound_host);
  return {"http://" + address + suffix, "http://localhost" + suffix};
}

}  // namespace nalto::http
