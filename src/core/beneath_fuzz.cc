// Fuzz harness of containment: a small tree of folders, files and links
// (relative, absolute, dangling, looping, pointing out of the root and back)
// is built in a temporary folder from the input's bytes, and
// resolve_beneath() must answer for a path built from the input as a model
// of the rule does: walk the path element by element over the tree, follow
// every link (at most 40), ".." going up from where the links led, then tell
// whether the result is the root or below it.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using Parts = std::vector<std::string>;

// Names that the folders above the temporary one are taken not to hold.
const char* const kNames[] = {"fz0", "fz1", "fz2", "fz3"};
const char* const kTargetParts[] = {"fz0", "fz1", "fz2", "fz3", "..", ".", "fzroot", "fzout"};

enum class Kind { kFolder, kFile, kLink };
struct Node {
  Kind kind;
  std::string target;  // kLink
};

struct Tree {
  Parts base;                   // the temporary folder, links resolved
  std::map<Parts, Node> nodes;  // below base

  std::optional<Node> find(const Parts& p) const {
    if (p.size() <= base.size()) {
      // The folders above base and base itself.
      if (std::equal(p.begin(), p.end(), base.begin())) return Node{Kind::kFolder, {}};
      return std::nullopt;
    }
    auto it = nodes.find(p);
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  }
};

Parts parts_of(const fs::path& p) {
  Parts out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (!s.empty() && s != "/") out.push_back(s);
  }
  return out;
}

fs::path path_of(const Parts& parts) {
  fs::path p("/");
  for (const auto& s : parts) p /= s;
  return p;
}

// The rule, over the model of the tree.
std::optional<Parts> model_walk(const Tree& tree, const fs::path& start, Leaf leaf) {
  Parts todo;
  auto push_all = [&todo](const fs::path& p) {
    Parts parts;
    for (const auto& s : parts_of(p))
      if (s != ".") parts.push_back(s);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_all(start);
  Parts cur;
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.back();
    todo.pop_back();
    if (part == "..") {
      if (!cur.empty()) cur.pop_back();
      continue;
    }
    Parts next = cur;
    next.push_back(part);
    std::optional<Node> node = tree.find(next);
    if (!node) {
      if (leaf == Leaf::kMustExist) return std::nullopt;
      cur = next;
      continue;
    }
    if (node->kind == Kind::kLink) {
      if (++links > 40) return std::nullopt;
      if (node->target.starts_with('/')) cur.clear();
      push_all(node->target);
      continue;
    }
    if (node->kind == Kind::kFile && !todo.empty()) return std::nullopt;
    cur = next;
  }
  return cur;
}

const fs::path& base_folder() {
  static const fs::path base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nalto-beneath-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::canonical(pattern);
  }();
  return base;
}

[[noreturn]] void fail(const Tree& tree, const fs::path& path, Leaf leaf, const Resolved& got, const char* want) {
  std::fprintf(stderr, "tree under %s:\n", path_of(tree.base).c_str());
  for (const auto& [p, node] : tree.nodes) {
    std::fprintf(stderr, "  %s %s%s\n", path_of(p).c_str(),
                 node.kind == Kind::kFolder ? "folder" : node.kind == Kind::kFile ? "file" : "-> ",
                 node.target.c_str());
  }
  std::fprintf(stderr, "path %s (%s): got %d %s, the model says %s\n", path.c_str(),
               leaf == Leaf::kMustExist ? "must exist" : "may be missing", static_cast<int>(got.status),
               got.path.c_str(), want);
  std::abort();
}

}  // namespace
}  // namespace nalto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto;
  FuzzedDataProvider in(data, size);
  const fs::path& base = base_folder();
  Tree tree;
  tree.base = parts_of(base);
  for (const auto& entry : fs::directory_iterator(base)) fs::remove_all(entry.path());

  std::vector<Parts> folders;
  for (const char* name : {"fzroot", "fzout"}) {
    Parts p = tree.base;
    p.push_back(name);
    fs::create_directory(path_of(p));
    tree.nodes[p] = Node{Kind::kFolder, {}};
    folders.push_back(p);
  }
  const size_t entries = in.ConsumeIntegralInRange<size_t>(0, 10);
  for (size_t i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
    Parts p = folders[in.ConsumeIntegralInRange<size_t>(0, folders.size() - 1)];
    p.push_back(kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]);
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (tree.nodes.count(p)) continue;
    const fs::path at = path_of(p);
    if (kind == 0) {
      fs::create_directory(at);
      tree.nodes[p] = Node{Kind::kFolder, {}};
      folders.push_back(p);
    } else if (kind == 1) {
      FILE* f = std::fopen(at.c_str(), "w");
      if (!f) std::abort();
      std::fclose(f);
      tree.nodes[p] = Node{Kind::kFile, {}};
    } else {
      // Relative, or absolute into the temporary folder.
      std::string target = in.ConsumeBool() ? base.string() + "/" : std::string();
      const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4);
      for (size_t k = 0; k < n; ++k) {
        if (k) target += '/';
        target += kTargetParts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTargetParts) - 1)];
      }
      if (::symlink(target.c_str(), at.c_str()) != 0) std::abort();
      tree.nodes[p] = Node{Kind::kLink, target};
    }
  }

  // The path asked for: relative to the root or absolute, ending in a
  // separator or not.
  const fs::path root = base / "fzroot";
  const bool absolute = in.ConsumeBool();
  std::string path = absolute ? base.string() + "/" : std::string();
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t k = 0; k < n; ++k) {
    if (k) path += '/';
    path += kTargetParts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTargetParts) - 1)];
  }
  if (in.ConsumeBool()) path += '/';
  const Leaf leaf = in.ConsumeBool() ? Leaf::kMustExist : Leaf::kMayBeMissing;

  const std::optional<Parts> walked = model_walk(tree, absolute ? fs::path(path) : root / path, leaf);
  Containment want = Containment::kMissing;
  Parts root_parts = parts_of(root);
  if (walked) {
    const bool inside = walked->size() >= root_parts.size() &&
                        std::equal(root_parts.begin(), root_parts.end(), walked->begin());
    want = inside ? Containment::kInside : Containment::kOutside;
  }
  const char* names[] = {"inside", "outside", "missing"};
  const std::string want_text =
      std::string(names[static_cast<int>(want)]) + (want == Containment::kInside ? " " + path_of(*walked).string() : "");

  const Resolved got = resolve_beneath(root, path, leaf);
  if (got.status != want || (want == Containment::kInside && got.path != path_of(*walked)) || got.root != root)
    fail(tree, path, leaf, got, want_text.c_str());
  // The same below the root's earlier answer.
  const Resolved again = resolve_beneath(resolve_beneath(root, "", Leaf::kMustExist), path, leaf);
  if (again.status != got.status || again.path != got.path) fail(tree, path, leaf, again, want_text.c_str());
  return 0;
}
