#include "shared/validators.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/vault.h"

namespace nalto::apps {

namespace {

Json body_as_json(const http::Response& r) {
  const std::string_view text = r.body_text();
  if (r.content_type.rfind("application/json", 0) == 0) {
    if (auto parsed = parse_json(text)) return *parsed;
  }
  return std::string(text);
}

}  // namespace

std::string etag_of(std::string_view body) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[20];
  std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(h));
  return out;
}

bool if_match_matches(std::string_view if_match, const std::string& etag) {
  size_t at = 0;
  while (at <= if_match.size()) {
    size_t end = if_match.find(',', at);
    if (end == std::string_view::npos) end = if_match.size();
    std::string_view one = if_match.substr(at, end - at);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*" || one == etag) return true;  // a weak one ("W/...") never matches
    at = end + 1;
  }
  return false;
}

http::Response workflow_files(const std::filesystem::path& root, const std::filesystem::path& folder) {
  const Vault vault(root);
  auto index = vault.read(folder / "workflow.md");
  if (!index) throw http::HttpError(404, "No workflow at " + folder.filename().string());
  std::string out = "workflow.md";
  out += '\0';
  out += *index;
  for (const VaultEntry& e : vault.list(folder / "stages").value_or(std::vector<VaultEntry>{})) {
    if (e.name.starts_with(".")) continue;
    out += '\0';
    out += e.name;
    out += '\0';
    out += vault.read(folder / "stages" / e.name).value_or("");
  }
  return http::Response::text(std::move(out));
}

void add_validators(http::App& app, const std::vector<ValidatedWrite>& writes) {
  // One check-and-write at a time in this app.
  auto mu = std::make_shared<std::mutex>();
  std::set<std::string> wrapped_readers;
  for (const ValidatedWrite& write : writes) {
    if (write.readers.empty()) throw std::invalid_argument("no reader for " + write.pattern);
    // The first reader's answer, taken from its handler before the ETag is added.
    http::Handler first_reader;
    app.wrap_route("GET", write.readers[0], [&first_reader](http::Handler handler) {
      first_reader = handler;
      return handler;
    });
    const Representation representation = write.representation ? write.representation : first_reader;
    for (size_t i = 0; i < write.readers.size(); ++i) {
      const std::string& reader = write.readers[i];
      if (!wrapped_readers.insert(reader).second) continue;
      const bool own = !write.representation && i == 0;
      app.wrap_route("GET", reader, [own, representation](http::Handler handler) -> http::Handler {
        return [own, representation, handler](http::Request& req) {
          // The validator of another representation is taken before the
          // answer is read: a change landing between the two then makes
          // the validator older than the answer (a later write is refused
          // and shown the change), never newer (it would be let through
          // and overwrite a change the client never saw).
          std::optional<std::string> etag;
          if (!own) {
            try {
              const http::Response current = representation(req);
              if (current.status == 200) etag = etag_of(current.body_text());
            } catch (const std::exception&) {
              // No validator: a write then goes without If-Match.
            }
          }
          http::Response out = handler(req);
          if (out.status != 200 || out.producer) return out;
          if (own) return std::move(out.with_header("ETag", etag_of(out.body_text())));
          if (etag) out.with_header("ETag", *etag);
          return out;
        };
      });
    }
    app.wrap_route(write.method, write.pattern, [mu, representation, first_reader](http::Handler handler) -> http::Handler {
      return [mu, representation, first_reader, handler](http::Request& req) {
        const auto if_match = req.header("If-Match");
        if (!if_match) return handler(req);
        std::lock_guard lock(*mu);
        std::optional<http::Response> current;
        try {
          current = representation(req);
        } catch (const http::HttpError& e) {
          if (e.status() != 404) throw;  // nothing there: no validator matches it
        }
        const bool exists = current && current->status == 200;
        const std::string etag = exists ? etag_of(current->body_text()) : "";
        if (!exists || !if_match_matches(*if_match, etag)) {
          Json body = Json::object();
          body["detail"] = kChangedOnDiskDetail;
          body["etag"] = exists ? Json(etag) : Json(nullptr);
          Json shown = nullptr;
          if (exists) {
            // What the client loaded, as it is now: the reader's answer.
            try {
              const http::Response answer = first_reader(req);
              if (answer.status == 200) shown = body_as_json(answer);
            } catch (const std::exception&) {
            }
          }
          body["current"] = std::move(shown);
          http::Response refused = http::Response::json(body, 412);
          if (exists) refused.with_header("ETag", etag);
          return refused;
        }
        http::Response out = handler(req);
        if (out.status < 300 && !out.producer) {
          try {
            const http::Response now = representation(req);
            if (now.status == 200) out.with_header("ETag", etag_of(now.body_text()));
          } catch (const std::exception&) {
          }
        }
        return out;
      };
    });
  }
}

}  // namespace nalto::apps
