// GNU dialects (-std=gnu++20) predefine `linux` as a macro; an enumerator of
// that name broke the header there. The macro is defined here as those
// dialects do, so that the header is compiled as they see it.
#ifndef linux
#define linux 1
#define KNOWLEDGE_REPO_TEST_DEFINED_LINUX
#endif
#include "workflows/knowledge_repo.h"
#ifdef KNOWLEDGE_REPO_TEST_DEFINED_LINUX
#undef linux
#undef KNOWLEDGE_REPO_TEST_DEFINED_LINUX
#endif

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/vault_fixture.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::VaultFixture;
using testing::write_text;

// The tests compare whole strings, so this wording has to match the code under test to the letter,
// final full stop included.
const std::string kHint =
    "Set the 'quillstone folder' in the setup wizard to your local clone (the folder you git pull). "
    "That's the most reliable option.";

// `vault_hint` is either the path looked at inside the vault or, without a vault, a description in
// words.
std::string not_found_text(const std::string& vault_hint) {
  return "Could not locate quillstone. Expected a clone at " + vault_hint +
         ", set the `knowledge_repo` key in config.json, or set WORKFLOW_OPERATOR_KNOWLEDGE_REPO to the repo path.";
}

std::string stale_text(const fs::path& repo) {
  return "Found quillstone at " + repo.string() +
         ", but it looks like a partial or stale copy (its skills/ folder is missing or empty). Stages that use "
         "skills \u2014 including Export to Word \u2014 will fail. This usually means a cloud-synced copy froze; "
         "point the wizard at your real clone instead.";
}

// Each test gets a fresh vault and starts with the variable for the repository unset; a null value
// stands for unset here, as it does for Slot::kNone below.
class KnowledgeRepo : public ::testing::Test {
 protected:
  VaultFixture world;
  // The developer's own environment must not leak into the order under test.
  ScopedEnv no_env{kKnowledgeRepoEnv, nullptr};
};

// Each candidate slot of discovery can be missing, hold a folder that is not
// a clone, or hold a clone of its own (so the winner is recognisable).
enum class Slot { kNone, kEmptyText, kNotAClone, kClone };
enum class Winner { kEnv, kOverride, kVault, kNotFound };

struct OrderCase {
  const char* label;
  // kEmptyText is meant for `env` alone, the one slot that is turned into text. For `vault`, any
  // value but kNone passes a vault root, yet just kClone puts a link in it.
  Slot env, override, vault;
  Winner expected;
};

// Each slot that holds a clone points at a folder of its own, so the returned path tells which
// candidate won. In the second row the environment names a folder without the marker, so the
// answer has to be override-clone although the vault holds a clone too.
TEST_F(KnowledgeRepo, DiscoveryTakesTheFirstCandidateWithTheMarker) {
  const OrderCase cases[] = {
      {"all valid: the environment wins", Slot::kClone, Slot::kClone, Slot::kClone, Winner::kEnv},
      {"environment without marker falls through to override", Slot::kNotAClone, Slot::kClone, Slot::kClone,
       Winner::kOverride},
      {"empty environment counts as unset", Slot::kEmptyText, Slot::kClone, Slot::kClone, Winner::kOverride},
      {"override above the vault", Slot::kNone, Slot::kClone, Slot::kClone, Winner::kOverride},
      {"wrong override falls through to the vault", Slot::kNone, Slot::kNotAClone, Slot::kClone, Winner::kVault},
      {"vault alone", Slot::kNone, Slot::kNone, Slot::kClone, Winner::kVault},
      {"environment alone, no vault root", Slot::kClone, Slot::kNone, Slot::kNone, Winner::kEnv},
      {"nothing valid anywhere", Slot::kNotAClone, Slot::kNotAClone, Slot::kNotAClone, Winner::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new vault per row, separate from `world`, so a clone or link made for one row cannot
    // satisfy the next.
    VaultFixture w;
    const fs::path env_clone = w.root() / "env-clone";
    const fs::path override_clone = w.root() / "override-clone";
    // The vault location is a link, as users set it up; discovery must
    // answer with the clone's own path.
    const fs::path vault_clone = w.knowledge_repo();
    const auto prepare = [](Slot s, const fs::path& p) {
      if (s == Slot::kClone) VaultFixture::make_knowledge_repo(p);
      if (s == Slot::kNotAClone) fs::create_directories(p);
    };
    prepare(c.env, env_clone);
    prepare(c.override, override_clone);
    // The fixture's clone exists in any case, but discovery can reach it through this link alone,
    // so without the link the vault slot is not valid.
    if (c.vault == Slot::kClone) w.link_knowledge_repo_into_vault();

    // Held in a named string because ScopedEnv gets a bare pointer into it.
    const std::string env_value = c.env == Slot::kEmptyText ? "" : env_clone.string();
    // Unset and set-but-empty are different inputs here, though both must fall through to the next
    // candidate.
    ScopedEnv env(kKnowledgeRepoEnv, c.env == Slot::kNone ? nullptr : env_value.c_str());
    const std::optional<fs::path> override =
        c.override == Slot::kNone ? std::nullopt : std::optional<fs::path>(override_clone);
    const std::optional<fs::path> vault = c.vault == Slot::kNone ? std::nullopt : std::optional<fs::path>(w.vault());

    switch (c.expected) {
      case Winner::kEnv:
        EXPECT_EQ(discover_knowledge_repo(vault, override), env_clone);
        break;
      case Winner::kOverride:
        EXPECT_EQ(discover_knowledge_repo(vault, override), override_clone);
        break;
      case Winner::kVault:
        EXPECT_EQ(discover_knowledge_repo(vault, override), vault_clone);
        break;
      case Winner::kNotFound:
        EXPECT_THROW(discover_knowledge_repo(vault, override), NotFoundError);
        break;
    }
  }
}

TEST_F(KnowledgeRepo, DiscoveryReturnsAnAbsoluteResolvedPath) {
  // An override given relative to the working directory and through a link.
  fs::create_directory_symlink(world.knowledge_repo(), world.root() / "via-link");
  // The working directory belongs to the whole process, so it is restored before the result is
  // compared.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(world.root());
  fs::path found;
  // The macro catches an exception here; let through, it would skip the restoring line below.
  EXPECT_NO_THROW(found = discover_knowledge_repo(std::nullopt, fs::path("via-link")));
  fs::current_path(old_cwd);
  // Equal only if the relative path was made absolute and the link was followed to the clone.
  EXPECT_EQ(found, world.knowledge_repo());
}

TEST_F(KnowledgeRepo, NotFoundTextNamesTheVaultLocationOrTheWords) {
  try {
    discover_knowledge_repo(world.vault(), std::nullopt);
    // Reached only when nothing was thrown; without it the test would pass without comparing a
    // text.
    ADD_FAILURE() << "expected NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), not_found_text(world.vault_repo_location().string()));
  }
  try {
    discover_knowledge_repo(std::nullopt, std::nullopt);
    ADD_FAILURE() << "expected NotFoundError";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), not_found_text("your vault's _system/repos/quillstone"));
  }
}

TEST_F(KnowledgeRepo, MarkerMustBeARegularFile) {
  const fs::path fake = world.root() / "fake";
  fs::create_directories(fake / "claude-ai" / "prompts.md");  // a folder, not a file
  EXPECT_FALSE(is_knowledge_repo(fake));
  EXPECT_FALSE(is_knowledge_repo(world.root() / "missing"));
  EXPECT_TRUE(is_knowledge_repo(world.knowledge_repo()));
}

TEST_F(KnowledgeRepo, CheckAppliesTheSkillsTestToTheDiscoveredClone) {
  struct Case {
    const char* label;
    void (*shape_skills)(const fs::path& skills);  // applied to <clone>/skills
    bool ok;
  };
  const Case cases[] = {
      {"populated", [](const fs::path&) {}, true},
      {"hidden file alone counts", [](const fs::path& s) {
         // The fixture's clone comes with a filled skills folder, so the rows that need another
         // shape start by deleting it.
         fs::remove_all(s);
         write_text(s / ".keep", "");
       },
       true},
      {"empty folder", [](const fs::path& s) {
         fs::remove_all(s);
         fs::create_directories(s);
       },
       false},
      {"missing folder", [](const fs::path& s) { fs::remove_all(s); }, false},
      {"a file named skills", [](const fs::path& s) {
         fs::remove_all(s);
         write_text(s, "not a folder");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VaultFixture w;
    c.shape_skills(w.knowledge_repo() / "skills");
    // The clone is passed as the override and no link is put in the vault, so discovery has one
    // candidate.
    const CheckResult got = check_knowledge_repo(w.vault(), w.knowledge_repo(), Platform::kLinux);
    // The whole result is compared: a good clone must carry neither error nor hint, and a bad one
    // still reports its path as the resolved value.
    CheckResult want{"knowledge repo", c.ok, w.knowledge_repo().string(), std::nullopt, std::nullopt};
    if (!c.ok) {
      want.error = stale_text(w.knowledge_repo());
      want.recovery_hint = detail::knowledge_repo_recovery_hint(w.vault(), Platform::kLinux);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(KnowledgeRepo, CheckReportsAStaleCloneThatRanksFirstEvenWhenAGoodOneFollows) {
  const fs::path stale = world.root() / "stale";
  // It has the marker but no skills, so discovery accepts it. The check must then report that
  // clone instead of moving on to the vault's, which would hide that the folder the user chose is
  // unusable.
  VaultFixture::make_knowledge_repo(stale, /*with_skills=*/false);
  world.link_knowledge_repo_into_vault();  // complete, but ranks below the override
  const CheckResult got = check_knowledge_repo(world.vault(), stale, Platform::kLinux);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.resolved_value, stale.string());
  EXPECT_EQ(got.error, stale_text(stale));
}

TEST_F(KnowledgeRepo, CheckWithoutAnyCloneCarriesTheDiscoveryTextAndNoValue) {
  // The check returns the discovery failure as a result rather than letting NotFoundError through.
  const CheckResult got = check_knowledge_repo(world.vault(), std::nullopt, Platform::kMacos);
  const CheckResult want{"knowledge repo", false, std::nullopt, not_found_text(world.vault_repo_location().string()),
                         detail::knowledge_repo_recovery_hint(world.vault(), Platform::kMacos)};
  EXPECT_EQ(got, want);
}

TEST_F(KnowledgeRepo, RecoveryHintAddsTheLinkAdviceOnlyOffWindowsWithAVault) {
  // Begins with two spaces because it is appended directly to the basic hint.
  const std::string advanced = "  Advanced (macOS/Linux): symlink the clone into the vault \u2014 ln -s <clone> " +
                               world.vault_repo_location().string();
  struct Case {
    Platform platform;
    bool with_vault;
    std::string expected;
  };
  const Case cases[] = {
      {Platform::kLinux, true, kHint + advanced},  {Platform::kMacos, true, kHint + advanced},
      {Platform::kWindows, true, kHint},           {Platform::kLinux, false, kHint},
      {Platform::kWindows, false, kHint},
  };
  for (const auto& c : cases) {
    // Packs both inputs into one number: a platform whose value is 1 gives 11 with a vault and 10
    // without.
    SCOPED_TRACE(static_cast<int>(c.platform) * 10 + c.with_vault);
    const auto vault = c.with_vault ? std::optional<fs::path>(world.vault()) : std::nullopt;
    EXPECT_EQ(detail::knowledge_repo_recovery_hint(vault, c.platform), c.expected);
  }
  // The check passes its platform through to the hint.
  EXPECT_EQ(check_knowledge_repo(world.vault(), std::nullopt, Platform::kWindows).recovery_hint, kHint);
}

TEST_F(KnowledgeRepo, LikelyLocationsKeepOnlyCompleteClonesInTheirOrder) {
  const fs::path home = world.root() / "home";
  VaultFixture::make_knowledge_repo(home / "code/quillstone", /*with_skills=*/false);  // 1st: stale
  VaultFixture::make_knowledge_repo(home / "code/morvane/quillstone");                 // 2nd: complete
  fs::create_directories(home / "repos/quillstone/skills");                            // 3rd: no marker
  VaultFixture::make_knowledge_repo(home / "src/quillstone");                          // 5th: complete
  // The first location lacks skills and the third lacks the marker, so the second and fifth
  // remain; nothing was made at the fourth.
  const std::vector<fs::path> want = {home / "code/morvane/quillstone", home / "src/quillstone"};
  EXPECT_EQ(discover_knowledge_repo_candidates(home), want);

  // Without an argument the home folder comes from HOME, so the same list is expected.
  ScopedEnv home_env("HOME", home.c_str());
  EXPECT_EQ(discover_knowledge_repo_candidates(), want);
  // A home that does not exist gives an empty list, not an error.
  EXPECT_TRUE(discover_knowledge_repo_candidates(world.root() / "nobody").empty());
}

TEST(CheckResultJson, HasTheFiveKeysInOrderWithNulls) {
  const CheckResult failed{"knowledge repo", false, std::nullopt, "missing", "do this"};
  // Comparing the dumped text pins the key order and shows that absent values are written as null
  // instead of being left out.
  EXPECT_EQ(to_json(failed).dump(),
            R"({"name":"knowledge repo","ok":false,"resolved_value":null,"error":"missing","recovery_hint":"do this"})");
  const CheckResult passed{"knowledge repo", true, "/x/quillstone", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(passed).dump(),
            R"({"name":"knowledge repo","ok":true,"resolved_value":"/x/quillstone","error":null,"recovery_hint":null})");
}

}  // namespace
}  // namespace nalto
