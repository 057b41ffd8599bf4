// What an application searches: which files of the vault, and the
// documents each file holds. A document is the unit of a result: a project,
// a file, a comment thread, a run of a stage's history, a workflow, a stage.
// Extraction is a pure function of a file's path, text and time, so that
// the index and the scanner see the same documents, and a result can be
// opened again from the file alone (its ordinal among the file's documents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/vault.h"

namespace nalto::search {

struct SearchDoc {
  std::string kind;   // one of the corpus's kinds()
  std::string title;  // searched; a match here ranks first
  std::string label;  // shown above the snippet
  std::string body;   // searched
  int64_t time = 0;   // seconds since the epoch: newer ranks first
  // Where the result opens (project or workflow, file, thread, run); the
  // line of the first match is added when the body is a stretch of the
  // file starting at `body_offset`.
  Json target = Json::object();
  std::optional<size_t> body_offset;
};

// A file the corpus searches: its path below the vault root and its state.
// Every file lies in an item: a folder two levels below the root
// (projects/<slug>, workflows/<id>), which item_of() names.
struct SourceFile {
  std::string path;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;
  bool operator==(const SourceFile&) const = default;
};

struct KindInfo {
  std::string kind;
  std::string heading;  // the group's heading in the results
};

class Corpus {
 public:
  virtual ~Corpus() = default;
  // The kinds in the order their groups are shown.
  virtual const std::vector<KindInfo>& kinds() const = 0;
  // Every file searched, as it is now, sorted by path. Missing folders
  // give nothing.
  virtual std::vector<SourceFile> list_sources(const Vault& vault) const = 0;
  // The files of one item (item_of), as list_sources lists them, sorted by
  // path: nothing when the folder is gone or not one the corpus searches.
  virtual std::vector<SourceFile> list_item(const Vault& vault, const std::string& item) const = 0;
  // The file whose first document names the item (a project's index.md,
  // its title the client; a workflow's workflow.md, its title the name).
  virtual std::string record_of(const std::string& item) const = 0;
  // The documents of one file, in file order. Never throws: text it cannot
  // read gives what it can (or nothing).
  virtual std::vector<SearchDoc> extract(const SourceFile& file, std::string_view text) const = 0;
};

// The item a path below the root lies in ("projects/acme" for
// "projects/acme/notes.md" and for "projects/acme"); nothing for a path
// above the items ("", "projects").
std::optional<std::string> item_of(std::string_view path);

// The operator's corpus, under projects/: each project (client, slug), its
// files (notes.md and the markdown deliverables and stage outputs), its
// comment threads with their replies, its audit log events.md and the runs
// of its stage history .history/<stage_id>.jsonl. Hidden folders (the
// tombstones of deleted projects) are left out.
std::unique_ptr<Corpus> make_project_corpus();

// The builder's corpus, under workflows/: each workflow draft (name,
// description) and its stages (name, goal, prompt).
std::unique_ptr<Corpus> make_workflow_corpus();

}  // namespace nalto::search
