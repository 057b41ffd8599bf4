/*
 * Turns two folder trees of the vault, projects/ and workflows/, into lists of files to search,
 * and the text of each file into search documents. Listing goes from an area to its item folders
 * and then to their files, each checked with a stat, and ends with a sort by full path. Extraction
 * is a separate step that touches no vault: it gets a listed file with its text and picks the kind
 * of document from the shape of the path alone. The listing filters and the path checks in extract
 * therefore have to change together. Vault exceptions are turned into empty optionals here, so an
 * entry that disappears midway is left out and the listing goes on.
 */
#include "search/corpus.h"

#include <algorithm>

#include "core/conflict_copy.h"
#include "core/datetime.h"
#include "core/frontmatter.h"
#include "core/text.h"
#include "projects/comments.h"
#include "search/sources.h"

namespace nalto::search {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// The files of a project folder that are records of their own kind, not
// deliverables.
bool is_project_record(std::string_view name) {
  // By the time extract asks this, the first four names have had branches of their own, so the
  // test there really holds back workflow.overrides.md. That file is still listed as a source, but
  // gives no document.
  return name == "index.md" || name == "events.md" || name == "comments.md" || name == "notes.md" ||
         name == "workflow.overrides.md";
}

bool is_markdown(std::string_view name) { return ends_with(to_lower_ascii(name), ".md"); }

// Appends the regular files of `folder` (sorted by name) that `keep` wants.
template <class Keep>
void add_files(const Vault& vault, const std::string& folder, const std::vector<VaultEntry>& entries, Keep keep,
               std::vector<SourceFile>& out) {
  // Entries keep the order they come in; the callers sort once everything has been collected.
  for (const VaultEntry& entry : entries) {
    if (entry.kind == EntryKind::kFolder || !keep(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    const auto st = stat_source(vault, path);
    // The entry may have gone since the folder was listed, or may turn out not to be a regular
    // file; both are skipped. Size, time and inode all come from this one stat.
    if (!st || st->kind != EntryKind::kFile) continue;
    out.push_back(SourceFile{path, st->size, st->modified_ns, st->inode});
  }
}

// Compares whole paths byte by byte, which differs from going through the folders by name:
// "projects/acme-2/index.md" comes before "projects/acme/index.md" because "-" is lower than "/".
// Sorting the finished list, not each folder, is what gives list_sources its promised order.
void sort_by_path(std::vector<SourceFile>& files) {
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
}

// Whether `item` is a folder the corpus of `area` ("projects") searches:
// "projects/<name>", the name not hidden (tombstones of deleted projects).
bool is_item_of(const std::string& item, std::string_view area) {
  // The length test comes first so that the character after the area can be read. "projects/" has
  // 9 characters, not more than 8 + 1, and is refused for its empty name.
  if (item.size() <= area.size() + 1 || item.compare(0, area.size(), area) != 0 || item[area.size()] != '/') {
    return false;
  }
  const std::string_view name = std::string_view(item).substr(area.size() + 1);
  // Refuses "projects/.old" and "projects/acme/x". The hidden-name rule has to match the one in
  // list_items, or refreshing a single item would bring in files that a full listing leaves out.
  return !starts_with(name, ".") && name.find('/') == std::string_view::npos;
}

// Every item folder of `area`, each listed by `add_item`, sorted by path.
template <class AddItem>
std::vector<SourceFile> list_items(const Vault& vault, const std::string& area, AddItem add_item) {
  std::vector<SourceFile> out;
  const auto items = list_source_folder(vault, area);
  if (!items) return out;
  for (const VaultEntry& item : *items) {
    if (item.kind != EntryKind::kFolder || starts_with(item.name, ".")) continue;
    add_item(area + "/" + item.name, out);
  }
  sort_by_path(out);
  return out;
}

// "projects/acme/notes.md" split at its slashes.
std::vector<std::string_view> path_parts(std::string_view path) {
  // The parts are views into `path`, so its characters must outlive them. There is always at least
  // one part, even for an empty path, which is why add_runs may call back() on the result.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<FrontMatterDoc> front_matter_of(std::string_view text) {
  try {
    return split_front_matter(text);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable block: searched as plain text
  }
}

// A missing key and a value that is not a string both give an empty text, which callers treat as
// "no title" and replace with the folder or file name.
std::string meta_text(const FrontMatterDoc& doc, std::string_view key) {
  const yaml::Value* value = doc.meta.find(key);
  return value && value->is_str() ? value->as_str() : std::string();
}

int64_t seconds(const SourceFile& file) { return file.modified_ns / kNsPerSecond; }

// ---- the operator's projects ----

class ProjectCorpus : public Corpus {
 public:
  const std::vector<KindInfo>& kinds() const override {
    // The strings on the left must equal the `kind` values that extract and its helpers set below;
    // the order is the order in which the groups are shown.
    static const std::vector<KindInfo> kinds = {
        {"project", "Projects"}, {"file", "Files"},        {"comment", "Comments"},
        {"note", "Notes"},       {"event", "Audit log"},   {"run", "Stage history"},
    };
    return kinds;
  }

  std::vector<SourceFile> list_sources(const Vault& vault) const override {
    return list_items(vault, "projects", [&](const std::string& item, std::vector<SourceFile>& out) {
      add_project(vault, item, out);
    });
  }

  std::vector<SourceFile> list_item(const Vault& vault, const std::string& item) const override {
    std::vector<SourceFile> out;
    if (!is_item_of(item, "projects")) return out;
    add_project(vault, item, out);
    sort_by_path(out);
    return out;
  }

  std::string record_of(const std::string& item) const override { return item + "/index.md"; }

  std::vector<SearchDoc> extract(const SourceFile& file, std::string_view text) const override {
    std::vector<SearchDoc> docs;
    const auto parts = path_parts(file.path);
    // "projects/acme" has only two parts and names no file; parts[1] and parts[2] are read below
    // on the strength of this test.
    if (parts.size() < 3 || parts[0] != "projects") return docs;
    const std::string slug(parts[1]);
    // History files lie one level deeper than the others, so they are handled before the test that
    // demands exactly three parts.
    if (parts.size() == 4 && parts[2] == ".history") {
      add_runs(file, slug, text, docs);
      return docs;
    }
    if (parts.size() != 3) return docs;
    const std::string name(parts[2]);
    // The body is the unchanged file text, so its offset in the file is 0 and a position in the
    // body is also a position in the file. Other documents are assembled from pieces and leave
    // `body_offset` unset.
    auto whole_file = [&](std::string kind, std::string title, std::string label) {
      SearchDoc doc;
      doc.kind = std::move(kind);
      doc.title = std::move(title);
      doc.label = std::move(label);
      doc.body = std::string(text);
      doc.time = seconds(file);
      doc.target = Json{{"project", slug}, {"file", name}};
      doc.body_offset = 0;
      docs.push_back(std::move(doc));
    };
    if (name == "index.md") {
      SearchDoc doc;
      doc.kind = "project";
      const auto fm = front_matter_of(text);
      doc.title = fm ? meta_text(*fm, "client") : std::string();
      doc.label = doc.title.empty() ? slug : doc.title;
      // Only the client and the slug of index.md are searched, not the rest of its text. The slug
      // goes in the body so that the project is found by it even when a client name supplies the
      // label.
      doc.body = slug;
      doc.time = seconds(file);
      doc.target = Json{{"project", slug}};
      docs.push_back(std::move(doc));
    } else if (name == "events.md") {
      whole_file("event", "", "Audit log");
    } else if (name == "notes.md") {
      whole_file("note", "", "Notes");
    } else if (name == "comments.md") {
      add_threads(file, slug, text, docs);
    } else if (!is_project_record(name)) {
      whole_file("file", name, name);
    }
    return docs;
  }

 private:
  // Appends the files of the project folder `folder` ("projects/acme").
  static void add_project(const Vault& vault, const std::string& folder, std::vector<SourceFile>& out) {
    const auto entries = list_source_folder(vault, folder);
    if (!entries) return;
    // A sync tool's conflict copy is no deliverable: the project shows it beside its original.
    add_files(vault, folder, *entries, [](const std::string& name) {
      return !starts_with(name, ".") && is_markdown(name) && !is_conflict_copy(name);
    }, out);
    // The entries already at hand tell whether there is a history folder, so a project without one
    // costs no further listing.
    const bool history = std::any_of(entries->begin(), entries->end(), [](const VaultEntry& e) {
      return e.name == ".history" && e.kind == EntryKind::kFolder;
    });
    if (history) {
      const std::string history_folder = folder + "/.history";
      if (const auto runs = list_source_folder(vault, history_folder)) {
        add_files(vault, history_folder, *runs, [](const std::string& name) {
          return !starts_with(name, ".") && ends_with(name, ".jsonl");
        }, out);
      }
    }
  }

  // Makes one document per thread, with the replies joined to its body, so a match in a reply
  // leads to the thread. Text that parse_comments rejects gives no documents at all.
  static void add_threads(const SourceFile& file, const std::string& slug, std::string_view text,
                          std::vector<SearchDoc>& docs) {
    std::vector<Thread> threads;
    try {
      threads = nalto::detail::parse_comments(text);
    } catch (const std::exception&) {
      return;
    }
    for (const Thread& thread : threads) {
      SearchDoc doc;
      doc.kind = "comment";
      doc.label = "Comment by " + thread.author;
      if (thread.stage) doc.label += " on " + *thread.stage;
      doc.body = thread.body;
      for (const Reply& reply : thread.replies) doc.body += "\n\n" + reply.body;
      // A thread is dated by its own creation time, brought from microseconds to seconds; the
      // file's time would make every old thread look new after one fresh comment. It serves only
      // when the creation time cannot be parsed.
      const auto created = parse_datetime_wire(thread.created);
      doc.time = created ? to_epoch_us(*created) / 1'000'000 : seconds(file);
      doc.target = Json{{"project", slug}, {"thread", thread.id}};
      docs.push_back(std::move(doc));
    }
  }

  // A run closes with its turn_complete or turn_failed event; the events
  // after the last close belong to a run still being written.
  static void add_runs(const SourceFile& file, const std::string& slug, std::string_view text,
                       std::vector<SearchDoc>& docs) {
    const std::string name(path_parts(file.path).back());
    // add_project lists only names ending in ".jsonl" here, so cutting that ending leaves the
    // stage id: "draft.jsonl" gives "draft".
    const std::string stage_id = name.substr(0, name.size() - std::string_view(".jsonl").size());
    std::string body;
    bool open = false;
    auto close = [&] {
      SearchDoc doc;
      doc.kind = "run";
      // `docs` arrives empty from extract, so its size is the zero-based number of this run. The
      // label counts from one: the first run is "Run 1" but has "run": 0 in its target.
      const int run = static_cast<int>(docs.size());
      doc.label = "Run " + std::to_string(run + 1) + " of " + stage_id;
      doc.body = std::move(body);
      doc.time = seconds(file);
      doc.target = Json{{"project", slug}, {"stage_id", stage_id}, {"run", run}};
      docs.push_back(std::move(doc));
      // A moved-from string has unspecified content; clearing it makes sure the next run starts
      // with an empty body.
      body.clear();
      open = false;
    };
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack its line feed, as when it is still being written. Then `end` is the
      // text's size, `start` moves past it and the loop ends.
      if (end == std::string_view::npos) end = text.size();
      const auto event = parse_json(text.substr(start, end - start));
      start = end + 1;
      // Blank and malformed lines are passed over without opening a run, so they cannot shift the
      // run numbers. `start` has already moved on, so skipping cannot repeat a line.
      if (!event || !event->is_object()) continue;
      // Each object opens a run, whatever its type, so a run with no searchable text still gets a
      // document and keeps its number. With the events token, turn_complete, token, the first two
      // make run 0 and the last one makes run 1 after the loop.
      open = true;
      const std::string type = event->value("type", "");
      auto add = [&](const char* key, const char* separator) {
        const auto it = event->find(key);
        if (it != event->end() && it->is_string()) body += separator + it->get<std::string>();
      };
      if (type == "token") {
        // Tokens are joined with nothing between them because a word may be split over several:
        // "Hel" and "lo" become "Hello". The other pieces start on a new line.
        add("text", "");
      } else if (type == "tool_use") {
        add("tool", "\n");
        const auto input = event->find("tool_input");
        // The replace handler puts a replacement character where the input holds invalid UTF-8;
        // the default handler would throw and lose the whole file.
        if (input != event->end()) body += "\n" + input->dump(-1, ' ', false, Json::error_handler_t::replace);
      } else if (type == "tool_result") {
        add("output", "\n");
      } else if (type == "turn_failed") {
        add("stderr_tail", "\n");
        close();
      } else if (type == "turn_complete") {
        close();
      }
    }
    if (open) close();
  }
};

// ---- the builder's workflows ----

class WorkflowCorpus : public Corpus {
 public:
  const std::vector<KindInfo>& kinds() const override {
    static const std::vector<KindInfo> kinds = {{"workflow", "Workflows"}, {"stage", "Stages"}};
    return kinds;
  }

  std::vector<SourceFile> list_sources(const Vault& vault) const override {
    return list_items(vault, "workflows", [&](const std::string& item, std::vector<SourceFile>& out) {
      add_workflow(vault, item, out);
    });
  }

  std::vector<SourceFile> list_item(const Vault& vault, const std::string& item) const override {
    std::vector<SourceFile> out;
    if (!is_item_of(item, "workflows")) return out;
    add_workflow(vault, item, out);
    sort_by_path(out);
    return out;
  }

  std::string record_of(const std::string& item) const override { return item + "/workflow.md"; }

  std::vector<SearchDoc> extract(const SourceFile& file, std::string_view text) const override {
    std::vector<SearchDoc> docs;
    const auto parts = path_parts(file.path);
    if (parts.size() < 3 || parts[0] != "workflows") return docs;
    const std::string id(parts[1]);
    const auto fm = front_matter_of(text);
    SearchDoc doc;
    doc.time = seconds(file);
    if (parts.size() == 3 && parts[2] == "workflow.md") {
      doc.kind = "workflow";
      doc.title = fm ? meta_text(*fm, "name") : std::string();
      doc.label = doc.title.empty() ? id : doc.title;
      // The id is added even when the front matter is missing or unreadable, so a workflow can
      // always be found by its folder name.
      doc.body = (fm ? meta_text(*fm, "description") : std::string()) + "\n" + id;
      doc.target = Json{{"workflow", id}};
    } else if (parts.size() == 4 && parts[2] == "stages") {
      const std::string name(parts[3]);
      doc.kind = "stage";
      doc.title = fm ? meta_text(*fm, "name") : std::string();
      doc.label = doc.title.empty() ? name : doc.title;
      doc.body = std::string(text);
      doc.body_offset = 0;
      // Removes the three characters of ".md": "010-draft.md" gives "stg::010-draft". This relies
      // on add_workflow listing only stage files with that ending.
      doc.target = Json{{"workflow", id}, {"stage_file", name}, {"stage_id", "stg::" + name.substr(0, name.size() - 3)}};
    } else {
      return docs;
    }
    docs.push_back(std::move(doc));
    return docs;
  }

 private:
  // Appends the files of the workflow folder `folder` ("workflows/intake").
  static void add_workflow(const Vault& vault, const std::string& folder, std::vector<SourceFile>& out) {
    const auto entries = list_source_folder(vault, folder);
    if (!entries) return;
    add_files(vault, folder, *entries, [](const std::string& name) { return name == "workflow.md"; }, out);
    if (const auto stages = list_source_folder(vault, folder + "/stages")) {
      // Unlike the project filter, this one compares the ending with its case, so "A.MD" is no
      // stage.
      add_files(vault, folder + "/stages", *stages, [](const std::string& name) {
        return !starts_with(name, ".") && ends_with(name, ".md") && !is_conflict_copy(name);
      }, out);
    }
  }
};

}  // namespace

std::optional<std::string> read_source(const Vault& vault, const std::string& path) {
  try {
    return vault.read(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<VaultStat> stat_source(const Vault& vault, const std::string& path) {
  try {
    return vault.stat(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<VaultEntry>> list_source_folder(const Vault& vault, const std::string& path) {
  try {
    return vault.list(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> item_of(std::string_view path) {
  const size_t first = path.find('/');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const size_t second = path.find('/', first + 1);
  // With a single slash, `second` is npos and substr takes everything, so "projects/acme" names
  // itself. For "projects/acme/notes.md" the item stops before the second slash.
  const std::string_view item = path.substr(0, second);
  if (item.size() == first + 1) return std::nullopt;  // "projects/"
  return std::string(item);
}

std::unique_ptr<Corpus> make_project_corpus() { return std::make_unique<ProjectCorpus>(); }
std::unique_ptr<Corpus> make_workflow_corpus() { return std::make_unique<WorkflowCorpus>(); }

}  // namespace nalto::search
