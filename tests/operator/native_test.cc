#include "operator/src/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json_util.h"
#include "core/text.h"
#include "runner/process.h"
#include "support/temp_dir.h"

namespace nalto::op {
namespace {

namespace fs = std::filesystem;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::TempDir;
using nalto::testing::write_text;

const fs::path kTools = fs::path(NALTO_SOURCE_DIR) / "tests" / "tools";

using Calls = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// The Obsidian link

TEST(ObsidianLink, PercentEncodesEveryByteButTheKeptOnes) {
  // Kept as they are: ASCII letters, digits and the characters - . _ ~ / and the colon. Other
  // bytes become % and two upper-case hex digits, so a character outside ASCII gives one group for
  // each UTF-8 byte: é is C3 A9 and becomes %C3%A9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/me/My Vault/projects/acme/02 draft.md", "/Users/me/My%20Vault/projects/acme/02%20draft.md"},
      {"/v/AZaz09-._~/:x", "/v/AZaz09-._~/:x"},
      {"/v/issue #4.md", "/v/issue%20%234.md"},
      {"/v/50% off?&a=b+c.md", "/v/50%25%20off%3F%26a%3Db%2Bc.md"},
      {"/v/[x]@!$'()*,;.md", "/v/%5Bx%5D%40%21%24%27%28%29%2A%2C%3B.md"},
      {"C:\\Users\\me\\My Vault\\a.md", "C:%5CUsers%5Cme%5CMy%20Vault%5Ca.md"},
      {"/v/Café ünd.md", "/v/Caf%C3%A9%20%C3%BCnd.md"},
      {"/v/\xF0\x9F\x98\x80.md", "/v/%F0%9F%98%80.md"},
      {"/v/tab\there\nnl", "/v/tab%09here%0Anl"},
  };
  for (const auto& [path, encoded] : cases) {
    EXPECT_EQ(detail::percent_encode_path(path), encoded) << path;
  }
}

TEST(ObsidianLink, NamesTheFileByItsAbsolutePath) {
  EXPECT_EQ(build_obsidian_open_url("/Users/me/My Vault", "/Users/me/My Vault/projects/acme/02 draft.md"),
            "obsidian://open?path=/Users/me/My%20Vault/projects/acme/02%20draft.md");
}

// A vault with a project file, a folder outside it and links of every kind
// between them:
//   vault/projects/acme/02 draft.md
//   vault/projects/acme/alias.md      -> vault/projects/acme/02 draft.md
//   vault/projects/acme/leak.md       -> outside/secret.md
//   vault/projects/outlink            -> outside
//   vault2/x.md                          (shares the vault's name as a prefix)
//   vault-link                        -> vault
TEST(ObsidianLink, OnlyFilesInsideTheVaultAfterResolvingLinks) {
  TempDir tmp;
  const fs::path vault = tmp / "vault";
  const fs::path acme = vault / "projects" / "acme";
  write_text(acme / "02 draft.md", "# Draft\n");
  write_text(tmp / "outside" / "secret.md", "secret\n");
  write_text(tmp / "vault2" / "x.md", "x\n");
  fs::create_symlink(acme / "02 draft.md", acme / "alias.md");
  fs::create_symlink(tmp / "outside" / "secret.md", acme / "leak.md");
  fs::create_directory_symlink(tmp / "outside", vault / "projects" / "outlink");
  fs::create_directory_symlink(vault, tmp / "vault-link");

  // Links are resolved in the answer, so alias.md and paths through vault-link give the URL of the
  // real draft.
  const std::string draft_url = "obsidian://open?path=" + detail::percent_encode_path((acme / "02 draft.md").string());
  struct Case {
    fs::path vault_root;
    fs::path file;
    std::optional<std::string> url;  // nothing: refused
  };
  // Containment is judged on resolved paths. A `..` counts from where a link leads:
  // projects/outlink/../vault goes to outside, up to the folder above it and back into the vault,
  // so it passes, while projects/outlink/../acme ends beside the vault and is refused. A file that
  // does not exist yet passes if its resolved folder lies inside, which outlink/new.md fails. The
  // vault2 case is refused because sharing the first letters of a path is not being inside it.
  const std::vector<Case> cases = {
      {vault, acme / "02 draft.md", draft_url},
      {vault, acme / "alias.md", draft_url},
      {tmp / "vault-link", acme / "02 draft.md", draft_url},
      {vault, tmp / "vault-link" / "projects" / "acme" / "02 draft.md", draft_url},
      {vault, vault / "projects" / "x" / ".." / "acme" / "." / "02 draft.md", draft_url},
      {vault / "", acme / "not yet written.md",
       "obsidian://open?path=" + detail::percent_encode_path((acme / "not yet written.md").string())},
      {vault, acme / "leak.md", std::nullopt},
      {vault, vault / "projects" / "outlink" / "secret.md", std::nullopt},
      {vault, vault / "projects" / "outlink" / "new.md", std::nullopt},
      {vault, vault / ".." / "outside" / "secret.md", std::nullopt},
      {vault, vault / "missing" / ".." / "projects" / "outlink" / "secret.md", std::nullopt},
      {vault, vault / "projects" / "outlink" / ".." / "vault" / "projects" / "acme" / "02 draft.md", draft_url},
      {vault, vault / "projects" / "outlink" / ".." / "acme" / "02 draft.md", std::nullopt},
      {vault, tmp / "vault2" / "x.md", std::nullopt},
      {vault / "projects" / "acme", vault / "workflows" / "a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.url) {
      EXPECT_EQ(build_obsidian_open_url(c.vault_root, c.file), *c.url);
    } else {
      try {
        build_obsidian_open_url(c.vault_root, c.file);
        ADD_FAILURE() << "not refused";
      } catch (const ValidationError& e) {
        // The message quotes both paths as they were given, before links are resolved.
        EXPECT_EQ(std::string(e.what()), c.file.string() + " is not inside the vault root " + c.vault_root.string());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The openers

// A bin folder that is the whole PATH, holding the stand-in `xdg-open` and
// `open`, which record each call in opener.log.
class Openers : public ::testing::Test {
 protected:
  // Members are built in the order written, so the folder and the strings exist before each
  // ScopedEnv is handed a pointer into them.
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  const fs::path opener_log = tmp / "opener.log";
  const std::string bin_text = bin.string();
  const std::string opener_log_text = opener_log.string();
  ScopedEnv env_path{"PATH", bin_text.c_str()};
  ScopedEnv env_log{"FAKE_OPENER_LOG", opener_log_text.c_str()};
  ScopedEnv env_exit{"FAKE_OPENER_EXIT", nullptr};
  ScopedEnv env_stderr{"FAKE_OPENER_STDERR", nullptr};

  void SetUp() override {
    fs::create_directories(bin);
    // One script under two names: the name it records tells which launcher was run.
    fs::create_symlink(kTools / "fake_opener.py", bin / "xdg-open");
    fs::create_symlink(kTools / "fake_opener.py", bin / "open");
  }

  // Each call as the program's name followed by its arguments.
  Calls calls() const {
    Calls out;
    std::error_code ec;
    // No log means that nothing was launched, which is a valid answer and not an error.
    if (!fs::exists(opener_log, ec)) return out;
    for (const auto& line : split_lines(read_text(opener_log))) out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(Openers, EachPlatformRunsItsLauncherWithTheTargetAsOneArgument) {
  const std::string link = "obsidian://open?path=/Users/me/My%20Vault/a%26b.md";
  // Spaces and a semicolon would split this text if a shell read it; the log must show it whole,
  // as one argument.
  const std::string path = "/home/me/My Vault/projects/acme; echo pwned";
  open_url(link, Platform::kLinux);
  open_url(path, Platform::kLinux);
  open_url(link, Platform::kMacos);
  EXPECT_EQ(calls(), (Calls{{"xdg-open", link}, {"xdg-open", path}, {"open", link}}));
  EXPECT_EQ(detail::launcher_program(Platform::kLinux), "xdg-open");
  EXPECT_EQ(detail::launcher_program(Platform::kMacos), "open");
  EXPECT_EQ(detail::launcher_program(Platform::kWindows), "");
}

TEST_F(Openers, LauncherFailuresCarryStatusAndStderr) {
  struct Case {
    Platform platform;
    const char* exit_status;
    const char* stderr_text;
    std::string message;
  };
  // The message is the program, its status and stderr with the blanks around it trimmed. A stderr
  // that is empty after trimming, like " \n", reads "(no stderr)".
  const std::vector<Case> cases = {
      {Platform::kLinux, "4", "  xdg-open: no method available for opening 'obsidian://x'\n\n",
       "xdg-open exited 4: xdg-open: no method available for opening 'obsidian://x'"},
      {Platform::kLinux, "3", "", "xdg-open exited 3: (no stderr)"},
      {Platform::kLinux, "2", " \n", "xdg-open exited 2: (no stderr)"},
      {Platform::kMacos, "1", "LSOpenURLsWithRole() failed with error -10814.\n",
       "open exited 1: LSOpenURLsWithRole() failed with error -10814."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedEnv exit_status("FAKE_OPENER_EXIT", c.exit_status);
    ScopedEnv stderr_text("FAKE_OPENER_STDERR", c.stderr_text);
    try {
      open_url("obsidian://x", c.platform);
      ADD_FAILURE() << "no error";
    } catch (const LauncherError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(Openers, MissingLauncherRaisesTheSystemsOwnError) {
  // PATH holds just this folder, so with the link gone no xdg-open can be found, not even one
  // installed on the machine. Handlers are tried from the top, so an unwanted kind of error is
  // reported even if it also derives from the type caught last.
  fs::remove(bin / "xdg-open");
  try {
    open_url("obsidian://x", Platform::kLinux);
    ADD_FAILURE() << "no error";
  } catch (const LauncherError&) {
    ADD_FAILURE() << "a launcher error";
  } catch (const ValidationError&) {
    ADD_FAILURE() << "a validation error";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: 'xdg-open'");
  }
}

TEST_F(Openers, OpenFileInObsidianOpensTheLinkItReturns) {
  const fs::path vault = tmp / "My Vault";
  write_text(vault / "projects" / "acme" / "02 draft.md", "# Draft\n");
  write_text(tmp / "outside.md", "x\n");
  fs::create_symlink(tmp / "outside.md", vault / "projects" / "acme" / "leak.md");

  const std::string url = open_file_in_obsidian(vault, vault / "projects" / "acme" / "02 draft.md", Platform::kLinux);
  EXPECT_EQ(url, "obsidian://open?path=" + detail::percent_encode_path(tmp.path().string()) +
                     "/My%20Vault/projects/acme/02%20draft.md");
  EXPECT_THROW(open_file_in_obsidian(vault, vault / "projects" / "acme" / "leak.md", Platform::kLinux), ValidationError);
  // One logged call for two requests: the link leading outside was refused without running a
  // launcher.
  EXPECT_EQ(calls(), (Calls{{"xdg-open", url}}));
}

TEST_F(Openers, OpenFolderShowsOnlyDirectories) {
  const fs::path folder = tmp / "vault" / "projects" / "acme corp";
  write_text(folder / "index.md", "---\n---\n");
  fs::create_directory_symlink(folder, tmp / "folder-link");

  // Folders go to the launcher as plain paths, neither percent-encoded nor resolved: a link to a
  // folder is passed on as the link.
  open_folder(folder, Platform::kLinux);
  open_folder(tmp / "folder-link", Platform::kMacos);
  for (const fs::path& not_folder : {folder / "index.md", folder / "missing"}) {
    try {
      open_folder(not_folder, Platform::kLinux);
      ADD_FAILURE() << "not refused: " << not_folder;
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), not_folder.string() + " is not a directory");
    }
  }
  EXPECT_EQ(calls(), (Calls{{"xdg-open", folder.string()}, {"open", (tmp / "folder-link").string()}}));
}

// ---------------------------------------------------------------------------
// The Windows shell's open action: the arguments it is handed.

TEST(WindowsShellOpen, HandsTheTargetOverAsOneUtf16Text) {
  // UTF-8 input becomes UTF-16. Quotes, &, ^ and % pass unchanged, since the target is one text
  // and not a command line.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"obsidian://open?path=C:%5CUsers%5Cme%5Ca%20b.md", u"obsidian://open?path=C:%5CUsers%5Cme%5Ca%20b.md"},
      {"C:\\Users\\Jos\xC3\xA9\\Notes & \"Ideas\" ^%PATH%", u"C:\\Users\\Jos\u00E9\\Notes & \"Ideas\" ^%PATH%"},
      {"C:\\\xE6\x96\x87\\\xF0\x9F\x98\x80.md", u"C:\\\u6587\\\U0001F600.md"},
  };
  for (const auto& [target, file] : cases) {
    EXPECT_EQ(detail::shell_open_request(target), (detail::ShellOpenRequest{u"open", file})) << target;
  }
  // Spells out the surrogate pair in hex: 1F600 less 10000 is F600, whose upper ten bits, 3D, give
  // D800 + 3D = D83D and whose lower ten bits, 200, give DC00 + 200 = DE00.
  EXPECT_EQ(std::u16string(u"\U0001F600"), (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
  // The byte FF cannot occur in UTF-8, so there is no UTF-16 text for this path.
  EXPECT_THROW(detail::shell_open_request("C:\\bad\xFF.md"), ValidationError);
  // The explicit length of 9 keeps the NUL inside the string; without it the text would end at
  // "C:\a" and name a different path.
  EXPECT_THROW(detail::shell_open_request(std::string("C:\\a\0b.md", 9)), ValidationError);
}

TEST_F(Openers, WindowsBranchNeverRunsAPosixLauncher) {
#ifndef _WIN32
  // Away from Windows there is no shell to hand the target to: the branch
  // fails with an error of neither the launcher nor the validation kind.
  try {
    open_url("obsidian://x", Platform::kWindows);
    ADD_FAILURE() << "no error";
  } catch (const LauncherError&) {
    ADD_FAILURE() << "a launcher error";
  } catch (const ValidationError&) {
    ADD_FAILURE() << "a validation error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "The Windows shell is not available on this system");
  }
  EXPECT_TRUE(calls().empty());
#endif
}

}  // namespace
}  // namespace nalto::op
