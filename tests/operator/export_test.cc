#include "operator/src/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/json_util.h"
#include "core/log.h"
#include "core/text.h"
#include "runner/process.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {
namespace {

namespace fs = std::filesystem;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::TempDir;
using nalto::testing::VaultFixture;
using nalto::testing::write_text;
using ::testing::HasSubstr;

// Built from the source directory, so the helpers are found whatever folder the test binary is
// started in.
const fs::path kTools = fs::path(NALTO_SOURCE_DIR) / "tests" / "tools";

// Compared as a whole with EXPECT_EQ, so a change in the wording of the message has to be repeated
// here.
const std::string kNoUvMessage =
    "`uv` was not found on PATH. Install it (https://docs.astral.sh/uv/getting-started/installation/) so the script "
    "can resolve python-docx and markdown-it-py.";

// The message of the export that failed, or "" when it did not fail.
template <typename F>
std::string export_error(F&& f) {
  // Only ExportError is turned into text. Another exception type passes through and fails the
  // test, so a wrong type can't be mistaken for a wrong message.
  try {
    f();
  } catch (const ExportError& e) {
    return e.what();
  }
  return "";
}

// A vault, a knowledge repository outside it (found through the configured
// path unless a test says otherwise) and a bin folder that is the whole PATH,
// holding the stand-in `uv`, which records every argument list in uv.log.
class Export : public ::testing::Test {
 protected:
  // The constructor body runs after the members are built and the destructor body before they are
  // destroyed, so the logger holds the address of log_lines only while that string exists.
  Export() { log::detail::capture_to(&log_lines); }
  ~Export() override { log::detail::capture_to(nullptr); }

  // Members are initialised in the order they are declared: tmp has to stay above the paths
  // derived from it, and the paths above the strings and environment settings that use them.
  TempDir tmp;
  const fs::path vault = tmp / "vault";
  const fs::path repo = tmp / "quillstone";
  const fs::path bin = tmp / "bin";
  const fs::path uv_log = tmp / "uv.log";
  const fs::path script = repo / kExportSkillSubpath;
  // The text forms are members because ScopedEnv is given their c_str(), and a temporary string
  // would be gone right after the initialiser.
  const std::string bin_text = bin.string();
  const std::string uv_log_text = uv_log.string();
  // With only bin on PATH, a `uv` installed on the machine can't be picked up. Other programs the
  // tests start therefore need absolute paths, such as /usr/bin/python3 and /bin/sh.
  ScopedEnv env_path{"PATH", bin_text.c_str()};
  // This variable outranks the configured path, so a value from the surrounding shell would send
  // the tests to another repository.
  ScopedEnv env_repo{kKnowledgeRepoEnv, nullptr};
  ScopedEnv env_uv_log{"FAKE_UV_LOG", uv_log_text.c_str()};
  std::string log_lines;

  // Leaves the conversion script out on purpose: each test installs its own, and the tests of a
  // missing script rely on finding none.
  void SetUp() override {
    fs::create_directories(vault / "projects" / "acme");
    fs::create_directories(bin);
    VaultFixture::make_knowledge_repo(repo);
    fs::create_symlink(kTools / "fake_uv.py", bin / "uv");
  }

  // The conversion script of the repository: a Python text.
  void install_script(const std::string& body) const { write_text(script, "import os, sys, time\n" + body); }
  // A script that writes `content` to its output argument and succeeds.
  void install_writing_script(const std::string& content = "docx") const {
    // The script sees its own path as argv[0], the input as argv[1] and the output as argv[2].
    // Dumping the content as JSON gives a quoted and escaped literal that Python can read, so docx
    // becomes "docx" with its quotes.
    install_script("open(sys.argv[2], 'w').write(" + Json(content).dump() + ")\n");
  }

  fs::path markdown(const std::string& rel, const std::string& text = "# Draft\n") const {
    write_text(vault / rel, text);
    return vault / rel;
  }

  // The argument lists `uv` was called with, in order.
  std::vector<std::vector<std::string>> uv_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::error_code ec;
    // A log that doesn't exist means that `uv` was never started, which is an empty list here and
    // not an error.
    if (!fs::exists(uv_log, ec)) return calls;
    // Each log line is one JSON array of strings, so arguments with spaces, such as "Acme Corp",
    // come back whole.
    for (const auto& line : split_lines(read_text(uv_log))) calls.push_back(Json::parse(line));
    return calls;
  }
};

// ---------------------------------------------------------------------------
// Locating the script

TEST_F(Export, LocatesScriptThroughTheRepositoryRules) {
  // Both repositories hold a script, so the returned path shows which rule won and not merely
  // which file exists.
  const fs::path other_repo = tmp / "other-quillstone";
  VaultFixture::make_knowledge_repo(other_repo);
  write_text(other_repo / kExportSkillSubpath, "# other\n");
  install_writing_script();
  fs::create_directories((vault / kKnowledgeRepoVaultSubpath).parent_path());
  fs::create_symlink(other_repo, vault / kKnowledgeRepoVaultSubpath);

  // The configured clone ranks above the vault location.
  EXPECT_EQ(locate_export_script(vault, repo), script);
  // Without a setting the vault location (a link) is used, resolved.
  EXPECT_EQ(locate_export_script(vault), other_repo / kExportSkillSubpath);
  // The environment variable ranks above both.
  {
    // The inner block ends the setting before the last check, which again runs with the configured
    // path alone.
    const std::string env_value = other_repo.string();
    ScopedEnv env(kKnowledgeRepoEnv, env_value.c_str());
    EXPECT_EQ(locate_export_script(vault, repo), other_repo / kExportSkillSubpath);
  }
  EXPECT_TRUE(locate_export_script(vault, repo).is_absolute());
}

TEST_F(Export, LocatingFailsWithTheUsersMessage) {
  const fs::path no_repo = tmp / "nowhere";
  struct Case {
    std::string label;
    fs::path vault_root;
    std::optional<fs::path> knowledge_repo;
    std::string message;
  };
  // The cases differ in what is known. With a vault the message names the full expected path,
  // without one it falls back to a general phrase, and a clone that exists but lacks the script
  // gets a different message.
  const std::vector<Case> cases = {
      {"no clone anywhere", vault, no_repo,
       "Could not locate quillstone. Expected a clone at " + (vault / kKnowledgeRepoVaultSubpath).string() +
           ", set the `knowledge_repo` key in config.json, or set WORKFLOW_OPERATOR_KNOWLEDGE_REPO to the repo "
           "path."},
      {"no clone, no vault", fs::path(), std::nullopt,
       "Could not locate quillstone. Expected a clone at your vault's _system/repos/quillstone, set the "
       "`knowledge_repo` key in config.json, or set WORKFLOW_OPERATOR_KNOWLEDGE_REPO to the repo path."},
      {"clone without the skill", vault, repo,
       "export-markdown skill not found at " + script.string() +
           ". Pull the latest quillstone repo (skill/export-markdown branch)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(export_error([&] { locate_export_script(c.vault_root, c.knowledge_repo); }), c.message);
  }
  // A folder where the script should be is no script either.
  fs::create_directories(script);
  // The folder sits at the exact path of the script, so a check for mere existence would accept
  // it.
  EXPECT_THAT(export_error([&] { locate_export_script(vault, repo); }),
              HasSubstr("export-markdown skill not found at " + script.string()));
}

// ---------------------------------------------------------------------------
// A real conversion

TEST_F(Export, RealScriptWritesAWordDocument) {
  fs::create_directories(script.parent_path());
  fs::copy_file(kTools / "md_to_docx.py", script);
  // The input carries front matter, bold text and a list. The paragraphs expected at the end
  // contain no "stage: draft" and no asterisks, so both must be gone after the conversion.
  const fs::path input = markdown("projects/acme/02-draft.md",
                                  "---\nstage: draft\n---\n# Quarterly plan\n\nRevenue grows **fast** in Q3.\n\n"
                                  "- Hire two engineers\n- Ship the portal\n");
  // The "running" line checked below is logged at info level. The level goes back to warning
  // before the first assertion, so a failed check can't leave it raised for later tests.
  log::configure_logging(log::Level::kInfo);

  ExportResult result = export_markdown_to_docx(input, std::nullopt, "Acme Corp", vault, repo);
  log::configure_logging(log::Level::kWarning);

  const fs::path expected_output = vault / "projects" / "acme" / "02-draft.docx";
  EXPECT_EQ(result, ExportResult{expected_output});
  const std::vector<std::string> argv = {(bin / "uv").string(), "run",          "--script",
                                         script.string(),       input.string(), expected_output.string(),
                                         "--project-name",      "Acme Corp"};
  // Comparing the whole list also proves that `uv` was started exactly once.
  EXPECT_EQ(uv_calls(), std::vector<std::vector<std::string>>{argv});
  EXPECT_THAT(log_lines, HasSubstr("export: export: running " + join(argv, " ")));

  // The result is a zip (a Word document) whose word/document.xml holds the
  // text, and python-docx reads it back paragraph by paragraph.
  const std::string bytes = read_text(expected_output);
  ASSERT_GE(bytes.size(), 4u);
  // These four bytes are the signature that opens a zip file with entries.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  const char* reader =
      "import json, sys, zipfile, docx\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({'names': z.namelist(),\n"
      "                  'xml': z.read('word/document.xml').decode('utf-8'),\n"
      "                  'paragraphs': [[p.style.name, p.text] for p in docx.Document(sys.argv[1]).paragraphs]}))\n";
  ProcessResult read = run_process(ProcessOptions{{"/usr/bin/python3", "-c", reader, expected_output.string()}});
  // Stops the test here, because output from a failed reader would make the JSON parse below throw
  // and hide the error text.
  ASSERT_EQ(read.exit_status, 0) << read.stderr_text;
  Json doc = Json::parse(read.stdout_text);
  EXPECT_THAT(doc["names"].get<std::vector<std::string>>(), ::testing::Contains("word/document.xml"));
  EXPECT_THAT(doc["xml"].get<std::string>(), HasSubstr("Quarterly plan"));
  EXPECT_THAT(doc["xml"].get<std::string>(), HasSubstr("Hire two engineers"));
  // The project name becomes a Title paragraph ahead of the document's own heading.
  const Json paragraphs = Json::parse(R"([["Title", "Acme Corp"], ["Heading 1", "Quarterly plan"],
      ["Normal", "Revenue grows fast in Q3."], ["List Bullet", "Hire two engineers"],
      ["List Bullet", "Ship the portal"]])");
  EXPECT_EQ(doc["paragraphs"], paragraphs);
}

// ---------------------------------------------------------------------------
// The call

TEST_F(Export, OutputPathAndArguments) {
  install_writing_script();
  struct Case {
    std::string input;                  // relative to the vault
    std::optional<std::string> output;  // relative to the vault
    std::optional<std::string> project_name;
    std::string expected_output;
    bool with_project_name;
  };
  // Only the last extension is replaced: "v1.2 plan.md" keeps its first dot and gives "v1.2
  // plan.docx". "summary" has no extension and ".hidden" counts as having none, so both get .docx
  // added. An empty project name is treated like a missing one, and one with shell characters has
  // to arrive as a single unchanged argument.
  const std::vector<Case> cases = {
      {"notes/02-draft.md", std::nullopt, std::nullopt, "notes/02-draft.docx", false},
      {"summary", std::nullopt, std::nullopt, "summary.docx", false},
      {"notes/v1.2 plan.md", std::nullopt, "", "notes/v1.2 plan.docx", false},
      {"notes/.hidden", std::nullopt, std::nullopt, "notes/.hidden.docx", false},
      {"notes/a.md", "out/Final Report.docx", "Acme; rm -rf ~", "out/Final Report.docx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Clears the calls of the previous case, so that the comparison below sees one call only.
    fs::remove(uv_log);
    const fs::path input = markdown(c.input);
    std::optional<fs::path> output;
    if (c.output) {
      output = vault / *c.output;
      // The installed script opens its output directly and would fail if the folder were missing.
      fs::create_directories(output->parent_path());
    }
    ExportResult result = export_markdown_to_docx(input, output, c.project_name, vault, repo);
    const fs::path expected = vault / c.expected_output;
    EXPECT_EQ(result.output_path, expected);
    EXPECT_EQ(read_text(expected), "docx");
    std::vector<std::string> argv = {(bin / "uv").string(), "run",          "--script",
                                     script.string(),       input.string(), expected.string()};
    // A separate flag is needed because an empty name is present in the optional and still adds no
    // argument.
    if (c.with_project_name) {
      argv.push_back("--project-name");
      argv.push_back(*c.project_name);
    }
    EXPECT_EQ(uv_calls(), std::vector<std::vector<std::string>>{argv});
  }
}

TEST_F(Export, FailingConversionsReportTheLastLine) {
  const fs::path input = markdown("projects/acme/02-draft.md");
  const fs::path output = vault / "projects" / "acme" / "02-draft.docx";
  struct Case {
    std::string label;
    std::string script;
    std::string message;
  };
  // The message takes the last line that isn't blank, trimmed, from stderr, then from stdout, then
  // a fixed text. For the CRLF case the lines are "one", "  two  ", an empty one and one of
  // spaces, which leaves "two". Death by SIGKILL, signal 9, shows as -9. The last two scripts exit
  // with 0, so there the file decides, and an empty one counts as none. Doubled backslashes leave
  // the escapes for Python to read.
  const std::vector<Case> cases = {
      {"two lines on stderr", "sys.stderr.write('Traceback: first line\\nValueError: second line\\n'); sys.exit(1)\n",
       "md_to_docx exited 1: ValueError: second line"},
      {"nothing printed", "sys.exit(2)\n", "md_to_docx exited 2: Unknown conversion failure"},
      {"only stdout", "print('reading input'); print('  no headings found  '); sys.exit(3)\n",
       "md_to_docx exited 3: no headings found"},
      {"stderr wins over stdout", "print('progress'); sys.stderr.write('bad table\\n'); sys.exit(1)\n",
       "md_to_docx exited 1: bad table"},
      {"trailing blank lines and CRLF", "sys.stderr.write('one\\r\\n  two  \\r\\n\\r\\n   \\n'); sys.exit(1)\n",
       "md_to_docx exited 1: two"},
      {"blank stderr falls back to stdout", "sys.stderr.write(' \\n'); print('from stdout'); sys.exit(1)\n",
       "md_to_docx exited 1: from stdout"},
      {"killed by a signal", "import signal; os.kill(os.getpid(), signal.SIGKILL)\n",
       "md_to_docx exited -9: Unknown conversion failure"},
      {"empty output", "open(sys.argv[2], 'w').close()\n", "Converter ran but produced no file at " + output.string()},
      {"no output", "pass\n", "Converter ran but produced no file at " + output.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Otherwise the empty file of one case would still be there for the "no output" case.
    fs::remove(output);
    install_script(c.script);
    EXPECT_EQ(export_error([&] { export_markdown_to_docx(input, std::nullopt, std::nullopt, vault, repo); }),
              c.message);
  }
}

TEST_F(Export, RefusesBeforeRunningAnything) {
  install_writing_script();
  const fs::path input = markdown("projects/acme/02-draft.md");
  const fs::path missing = vault / "projects" / "acme" / "missing.md";
  EXPECT_EQ(export_error([&] { export_markdown_to_docx(missing, std::nullopt, std::nullopt, vault, repo); }),
            "Input markdown not found: " + missing.string());
  // The folder exists but is no regular file, and it gets the same message as a missing input.
  const fs::path folder = vault / "projects" / "acme";
  EXPECT_EQ(export_error([&] { export_markdown_to_docx(folder, std::nullopt, std::nullopt, vault, repo); }),
            "Input markdown not found: " + folder.string());
  // The script is looked for before `uv`.
  EXPECT_THAT(export_error([&] { export_markdown_to_docx(input, std::nullopt, std::nullopt, vault, tmp / "none"); }),
              HasSubstr("Could not locate quillstone."));
  // Covers the three refusals above together: the log would hold a line if one of them had reached
  // `uv`.
  EXPECT_TRUE(uv_calls().empty());

  // No `uv` on PATH: the script is there, nothing is started.
  const fs::path empty_bin = tmp / "empty-bin";
  fs::create_directories(empty_bin);
  const std::string empty_path = empty_bin.string();
  // Overrides the fixture's PATH until the end of the test. It is destroyed before the fixture's
  // own setting, so the values are put back in reverse order.
  ScopedEnv path("PATH", empty_path.c_str());
  EXPECT_EQ(export_error([&] { export_markdown_to_docx(input, std::nullopt, std::nullopt, vault, repo); }),
            kNoUvMessage);
  EXPECT_FALSE(fs::exists(vault / "projects" / "acme" / "02-draft.docx"));
}

TEST_F(Export, UvThatCannotStart) {
  install_writing_script();
  const fs::path input = markdown("projects/acme/02-draft.md");
  // An executable `uv` whose interpreter is missing: found on PATH, refused
  // by the system at start.
  fs::remove(bin / "uv");
  // The link has to be removed first, since writing through it could change the shared fake_uv.py
  // in the source tree.
  write_text(bin / "uv", "#!/nonexistent/interpreter\n");
  ::chmod((bin / "uv").c_str(), 0755);
  // The system reports a missing interpreter as "No such file or directory", and the message names
  // `uv` although that file exists.
  EXPECT_EQ(export_error([&] { export_markdown_to_docx(input, std::nullopt, std::nullopt, vault, repo); }),
            "Failed to execute uv: No such file or directory: '" + (bin / "uv").string() + "'");
}

TEST_F(Export, ConversionThatHangsIsKilledAtTheLimit) {
  const fs::path input = markdown("projects/acme/02-draft.md");
  const fs::path grandchild_mark = tmp / "grandchild-survived";
  // The script starts a helper of its own that would leave a mark if it
  // outlived the time-out, then hangs.
  install_script("import subprocess\nsubprocess.Popen(['/bin/sh', '-c', 'sleep 3; touch " + grandchild_mark.string() +
                 "'])\ntime.sleep(30)\n");
  // Taken before the call, so that both time checks below count from a moment earlier than the
  // helper's start.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(export_error([&] {
              export_markdown_to_docx(input, std::nullopt, std::nullopt, vault, repo, std::chrono::seconds(1));
            }),
            "Conversion timed out after 1s. First-time runs download python-docx + markdown-it-py + lxml; if your "
            "network is slow, retry once the cache is warm.");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Well above the limit of 1 s and well below the script's 30 s sleep, so it tells a kill from a
  // wait on a slow machine too.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // A surviving helper, started within the first second, would touch its mark after 3 s of sleep,
  // at about 4 s at the latest. Checking at 4.5 s gives it time to do so; an earlier check could
  // pass with the helper still alive.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(4500));
  EXPECT_FALSE(fs::exists(grandchild_mark)) << "the script's helper outlived the time-out";
}

}  // namespace
}  // namespace nalto::op
