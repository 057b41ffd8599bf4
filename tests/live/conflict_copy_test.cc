#include "core/conflict_copy.h"

#include <gtest/gtest.h>

namespace nalto {
namespace {

struct NameCase {
  const char* name;
  const char* original;  // nullptr: not a conflict copy
};

TEST(ConflictCopy, NamesOfSyncToolsAndTheirOriginals) {
  const NameCase cases[] = {
      // Syncthing
      {"index.sync-conflict-20261217-101500-ABCDEFG.md", "index.md"},
      {"01-intake.sync-conflict-20261217-101500-7XQ2MZA.md", "01-intake.md"},
      {"Makefile.sync-conflict-20261217-101500-ABCDEFG", "Makefile"},
      {"index.sync-conflict-2026121-101500-ABCDEFG.md", nullptr},   // date too short
      {"index.sync-conflict-20261217-101500-ABCDEF.md", nullptr},   // device id too short
      {".sync-conflict-20261217-101500-ABCDEFG.md", nullptr},       // no base name
      // Dropbox
      {"workflow (conflicted copy 2026-12-17).md", "workflow.md"},
      {"notes (Ana's conflicted copy 2026-12-17).md", "notes.md"},
      {"acme (conflicted copy 2026-12-17)", "acme"},
      {"notes (conflicted copy).md", nullptr},  // no date
      // Nextcloud / ownCloud
      {"comments (conflicted copy 2026-12-17 101500).md", "comments.md"},
      {"comments_conflict-20261217-101500.md", "comments.md"},
      {"comments_conflict-2026.md", nullptr},
      // merge leftovers
      {"index.md.orig", "index.md"},
      {"report-conflicts.md.orig", "report-conflicts.md"},  // "conflict" in the name of a merge leftover
      {".orig", nullptr},
      // ordinary names that look a little alike
      {"index.md", nullptr},
      {"01-draft-laptop.md", nullptr},
      {"report (1).md", nullptr},
      {"conflict-resolution.md", nullptr},
      {"02-conflicts.md", nullptr},
      {"origin.md", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = conflict_original(c.name);
    if (c.original == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
      EXPECT_FALSE(is_conflict_copy(c.name));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.original);
      EXPECT_TRUE(is_conflict_copy(c.name));
    }
  }
}

}  // namespace
}  // namespace nalto
