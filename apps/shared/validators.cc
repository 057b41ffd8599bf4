#include "shared/validators.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/stamped_cache.h"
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

std::vector<std::string> validators_in(std::string_view if_match) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= if_match.size()) {
    size_t end = if_match.find(',', at);
    if (end == std::string_view::npos) end = if_match.size();
    std::string_view one = if_match.substr(at, end - at);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    // A weak one ("W/...") never matches.
    if (!one.empty() && !one.starts_with("W/")) out.emplace_back(one);
    at = end + 1;
  }
  return out;
}

bool if_match_matches(std::string_view if_match, const std::string& etag) {
  for (const std::string& one : validators_in(if_match)) {
    if (one == "*" || one == etag) return true;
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

namespace {

// The stamps of a workflow folder's files as one text, and whether they
// have all settled; nothing when the folder holds no workflow.md.
struct FolderStamps {
  std::string text;
  bool settled = true;
};

std::optional<FolderStamps> stamps_of(const std::filesystem::path& root, const std::filesystem::path& folder) {
  const Vault vault(root);
  const int64_t now_ns = wall_clock_ns();
  FolderStamps out;
  const auto add = [&](const std::string& name, const std::optional<VaultStat>& st) {
    out.text += name;
    out.text += '\0';
    if (!st) {
      out.text += "-\n";
      return;
    }
    FileStamp stamp;
    stamp.modified_ns = st->modified_ns;
    if (!settled(stamp, now_ns)) out.settled = false;
    out.text += std::to_string(static_cast<int>(st->kind)) + ' ' + std::to_string(st->device) + ' ' +
                std::to_string(st->inode) + ' ' + std::to_string(st->size) + ' ' + std::to_string(st->modified_ns) +
                '\n';
  };
  const auto index = vault.stat(folder / "workflow.md");
  if (!index || index->kind != EntryKind::kFile) return std::nullopt;
  add("workflow.md", index);
  for (const VaultEntry& e : vault.list(folder / "stages").value_or(std::vector<VaultEntry>{})) {
    if (e.name.starts_with(".")) continue;
    add("stages/" + e.name, vault.stat(folder / "stages" / e.name));
  }
  return out;
}

// "\"s<16 hex>\"": the stamps' own form, never equal to a content hash.
std::string stamps_tag(const FolderStamps& stamps) { return "\"s" + etag_of(stamps.text).substr(1); }

}  // namespace

Validator workflow_validator(
    std::function<std::pair<std::filesystem::path, std::filesystem::path>(http::Request&)> locate) {
  Validator v;
  v.current = [locate](http::Request& req) -> std::optional<std::string> {
    const auto [root, folder] = locate(req);
    const auto stamps = stamps_of(root, folder);
    if (!stamps) return std::nullopt;
    if (stamps->settled) return stamps_tag(*stamps);
    const http::Response files = workflow_files(root, folder);
    return etag_of(files.body_text());
  };
  v.holds = [locate](http::Request& req, const std::string& sent) {
    const auto [root, folder] = locate(req);
    if (sent.starts_with("\"s")) {
      const auto stamps = stamps_of(root, folder);
      return stamps && stamps_tag(*stamps) == sent;
    }
    try {
      return etag_of(workflow_files(root, folder).body_text()) == sent;
    } catch (const http::HttpError&) {
      return false;  // no workflow there now
    }
  };
  return v;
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
    // The current validator (nothing when the item is not there; a 404 of
    // the representation counts as not there) and the check of one sent.
    Validator validator = write.validator;
    if (!validator.current) {
      validator.current = [representation](http::Request& req) -> std::optional<std::string> {
        try {
          const http::Response current = representation(req);
          if (current.status == 200) return etag_of(current.body_text());
        } catch (const http::HttpError& e) {
          if (e.status() != 404) throw;
        }
        return std::nullopt;
      };
      validator.holds = nullptr;  // compared with the current one
    }
    const bool by_stamps = static_cast<bool>(write.validator.current);
    for (size_t i = 0; i < write.readers.size(); ++i) {
      const std::string& reader = write.readers[i];
      if (!wrapped_readers.insert(reader).second) continue;
      const bool own = !by_stamps && !write.representation && i == 0;
      app.wrap_route("GET", reader, [own, validator](http::Handler handler) -> http::Handler {
        return [own, validator, handler](http::Request& req) {
          // A validator of anything but the answer itself is taken before
          // the answer reads the files: a change landing between the two
          // then makes the validator older than the answer (a later write
          // is refused and shown the change), never newer (it would be let
          // through and overwrite a change the client never saw).
          std::optional<std::string> before;
          if (!own) {
            try {
              before = validator.current(req);
            } catch (const std::exception&) {
              // No validator: a write then goes without If-Match.
            }
          }
          http::Response out = handler(req);
          if (out.status != 200 || out.producer) return out;
          if (own) return std::move(out.with_header("ETag", etag_of(out.body_text())));
          if (before) out.with_header("ETag", *before);
          return out;
        };
      });
    }
    app.wrap_route(write.method, write.pattern, [mu, validator, first_reader](http::Handler handler) -> http::Handler {
      return [mu, validator, first_reader, handler](http::Request& req) {
        const auto if_match = req.header("If-Match");
        if (!if_match) return handler(req);
        std::lock_guard lock(*mu);
        std::optional<std::string> current;
        try {
          current = validator.current(req);
        } catch (const http::HttpError& e) {
          if (e.status() != 404) throw;  // nothing there: no validator matches it
        }
        const bool exists = current.has_value();
        const std::string etag = current.value_or("");
        const auto matches = [&] {
          if (!exists) return false;
          if (!validator.holds) return if_match_matches(*if_match, etag);
          if (if_match_matches(*if_match, etag)) return true;
          for (const std::string& sent : validators_in(*if_match)) {
            if (validator.holds(req, sent)) return true;
          }
          return false;
        };
        if (!matches()) {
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
            if (const auto now = validator.current(req)) out.with_header("ETag", *now);
          } catch (const std::exception&) {
          }
        }
        return out;
      };
    });
  }
}

}  // namespace nalto::apps
