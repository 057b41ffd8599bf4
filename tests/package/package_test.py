#!/usr/bin/python3
"""The Debian package, built from a build folder and checked as a user gets it.

1. `cpack -G DEB` from the build folder (its executables, stripped).
2. The package holds exactly the expected files: the executables and the
   window module in lib/nalto-workflows/, links to them in bin/, the built
   front-ends in the resource folders beside the executables, the launchers,
   icons, AppStream metainfo and the documentation files; executables are
   mode 0755; Depends was computed from the shared libraries.
3. desktop-file-validate, `appstreamcli validate --no-net` and lintian (no
   error) pass.
4. Unpacked with `dpkg-deb -x` into a temporary root, both apps started
   there through their bin/ links with --browser answer GET / with the
   unpacked index.html (marked first, so a copy found anywhere else cannot
   pass), and a stage run of the operator writes a .claude/mcp.json naming
   the unpacked executable as the permission relay; the stand-in claude
   starts that relay, which puts a tool request to the running operator.

Exits 77 (skipped) when a packaging tool is missing or the build folder has
no executables.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

APP_DIR = "usr/lib/nalto-workflows"
APP_IDS = ("com.nalto.WorkflowBuilder", "com.nalto.WorkflowOperator")
TOOLS = ("cpack", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli", "lintian")
SKIP = 77

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def build_package(build_dir, out_dir):
    r = run(["cpack", "-G", "DEB", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out_dir)])
    if r.returncode != 0:
        sys.exit("cpack failed:\n" + r.stdout + r.stderr)
    debs = sorted(out_dir.glob("*.deb"))
    if len(debs) != 1:
        sys.exit("cpack made %d packages, expected one" % len(debs))
    return debs[0]


def listed_files(deb):
    """{path: (mode text, link target or None)} for every non-folder entry."""
    out = run(["dpkg-deb", "-c", str(deb)], check=True).stdout
    entries = {}
    for line in out.splitlines():
        fields = line.split(None, 5)
        mode, name = fields[0], fields[5]
        if mode.startswith("d"):
            continue
        target = None
        if mode.startswith("l"):
            name, target = name.split(" -> ")
        entries[name.removeprefix("./")] = (mode, target)
    return entries


def expected_files(build_dir, source_dir):
    files = {
        "usr/bin/workflow-builder": "../lib/nalto-workflows/workflow-builder",
        "usr/bin/workflow-operator": "../lib/nalto-workflows/workflow-operator",
        APP_DIR + "/workflow-builder": None,
        APP_DIR + "/workflow-operator": None,
        "usr/share/doc/nalto-workflows/copyright": None,
        "usr/share/doc/nalto-workflows/changelog.gz": None,
    }
    if (build_dir / "bin" / "nalto-window-gtk.so").exists():
        files[APP_DIR + "/nalto-window-gtk.so"] = None
    for app_id in APP_IDS:
        files["usr/share/applications/%s.desktop" % app_id] = None
        files["usr/share/metainfo/%s.metainfo.xml" % app_id] = None
        files["usr/share/icons/hicolor/scalable/apps/%s.svg" % app_id] = None
    for app, resource in (("builder", "builder_frontend_dist"), ("operator", "frontend_dist")):
        dist = source_dir / "apps" / app / "frontend" / "dist"
        for f in dist.rglob("*"):
            if f.is_file():
                files["%s/%s/%s" % (APP_DIR, resource, f.relative_to(dist).as_posix())] = None
    return files


def check_contents(deb, build_dir, source_dir):
    listed = listed_files(deb)
    expected = expected_files(build_dir, source_dir)
    check(set(listed) == set(expected),
          "file list (missing %s, unexpected %s)" % (sorted(set(expected) - set(listed)),
                                                     sorted(set(listed) - set(expected))))
    for name, target in expected.items():
        if target is not None:
            check(listed.get(name, ("", None))[1] == target, "%s links to %s" % (name, target))
    for exe in ("workflow-builder", "workflow-operator"):
        check(listed.get(APP_DIR + "/" + exe, ("",))[0] == "-rwxr-xr-x", "%s is mode 0755" % exe)
    for name, (mode, target) in listed.items():
        if target is None and not name.startswith(APP_DIR + "/workflow-") and not name.endswith(".so"):
            check(mode == "-rw-r--r--", "%s is mode 0644 (%s)" % (name, mode))
    for index in ("builder_frontend_dist/index.html", "frontend_dist/index.html"):
        check(APP_DIR + "/" + index in listed, "the package holds " + index)

    depends = run(["dpkg-deb", "-f", str(deb), "Depends"], check=True).stdout
    # Computed by dpkg-shlibdeps: the C++ runtime is always among them, and
    # the YAML and PCRE2 libraries the service links.
    for lib in ("libstdc++6", "libyaml-0-2", "libpcre2-8-0"):
        check(lib in depends, "Depends names %s (%s)" % (lib, depends.strip()))


def check_validators(deb, root):
    for app_id in APP_IDS:
        desktop = root / "usr/share/applications" / (app_id + ".desktop")
        r = run(["desktop-file-validate", str(desktop)])
        check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate %s %s" % (desktop.name, r.stdout))
        entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
        check((root / "usr/bin" / entry.get("Exec", "?")).exists()
              and (root / "usr/share/icons/hicolor/scalable/apps" / (entry.get("Icon", "?") + ".svg")).exists(),
              "%s starts usr/bin/%s with icon %s" % (desktop.name, entry.get("Exec"), entry.get("Icon")))
        metainfo = root / "usr/share/metainfo" / (app_id + ".metainfo.xml")
        r = run(["appstreamcli", "validate", "--no-net", str(metainfo)])
        check(r.returncode == 0, "appstreamcli validate %s %s" % (metainfo.name, r.stdout + r.stderr))
    r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", str(deb)])
    print(r.stdout + r.stderr, end="")
    check(r.returncode == 0, "lintian reports no error")


class App:
    """An unpacked app started with --browser; `url` is the address it prints."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(60)
        prefix = "Open http://127.0.0.1:"
        if not line or not line[0].startswith(prefix):
            self.stop()
            sys.exit("%s printed %r, then on standard error:\n%s" % (argv[0], line, self.proc.stderr.read()))
        self.url = line[0].split()[1]

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=30) as r:
            return r.status, r.read().decode()

    def post(self, path, body, timeout=30):
        req = urllib.request.Request(self.url + path.lstrip("/"), data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def app_env(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WORKFLOW_BUILDER_", "WORKFLOW_OPERATOR_"))}
    env.update(HOME=str(home), **extra)
    return env


def mark_page(dist):
    """Appends a marker to the unpacked index.html and returns the new text."""
    index = dist / "index.html"
    text = index.read_text() + "<!-- unpacked copy -->\n"
    index.write_text(text)
    return text


def write_operator_world(tmp, source_dir):
    """A configured operator: vault with workflow `intake` v1, knowledge
    repository, and the stand-in claude, which asks to use Bash."""
    vault = tmp / "vault"
    v1 = vault / "workflows" / "intake" / "versions" / "v1"
    (v1 / "stages").mkdir(parents=True)
    (vault / "projects").mkdir()
    (v1 / "workflow.md").write_text(
        "---\nid: intake\nname: Client intake\ndescription: From the first call\nschema_version: 1\n"
        "capability_pack: documents\ncreated: 2025-01-02 09:00:00\nupdated: 2025-01-02 09:00:00\n"
        "stages:\n- 01-intake.md\n---\n")
    (v1 / "stages" / "01-intake.md").write_text(
        "---\nname: Intake\ngoal: Summarise the call\noperator_inputs: []\nartifact_inputs: []\n"
        "artifact_outputs:\n- intake.md\ngate: false\ncapability_pack_override: null\n---\n\n"
        "Summarise the intake call.\n")
    repo = tmp / "knowledge"
    (repo / "claude-ai").mkdir(parents=True)
    (repo / "claude-ai" / "prompts.md").write_text("# Prompts\n")
    claude = tmp / "bin" / "claude"
    claude.parent.mkdir()
    script = [{"init": None}, {"use_tool": {"name": "Bash", "input": {"command": "ls"}}},
              {"reply": "Done."}, {"result": {}}]
    claude.write_text("#!/bin/sh\nexport FAKE_CLAUDE_STATE_DIR='%s'\nexport FAKE_CLAUDE_SCRIPT='%s'\n"
                      "exec /usr/bin/python3 '%s' \"$@\"\n"
                      % (tmp / "claude-state", json.dumps(script), source_dir / "tests/tools/fake_claude.py"))
    claude.chmod(0o755)
    config = tmp / "home" / ".config" / "workflow-operator" / "config.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"claude_binary": str(claude), "vault_root": str(vault),
                                  "display_name": "Ada", "knowledge_repo": str(repo)}, indent=2) + "\n")
    return vault


def check_unpacked_apps(root, tmp, source_dir):
    home = tmp / "home"
    home.mkdir()
    builder_page = mark_page(root / APP_DIR / "builder_frontend_dist")
    operator_page = mark_page(root / APP_DIR / "frontend_dist")

    builder = App([str(root / "usr/bin/workflow-builder"), "--browser"],
                  app_env(home, WORKFLOW_BUILDER_API_PORT="0"))
    try:
        status, body = builder.get("/")
        check(status == 200 and body == builder_page, "the unpacked builder serves its packaged index.html")
    finally:
        builder.stop()

    vault = write_operator_world(tmp, source_dir)
    operator = App([str(root / "usr/bin/workflow-operator"), "--browser"],
                   app_env(home, WORKFLOW_OPERATOR_API_PORT="0"))
    try:
        status, body = operator.get("/")
        check(status == 200 and body == operator_page, "the unpacked operator serves its packaged index.html")
        operator.post("/api/projects", {"slug": "acme", "client": "Acme Ltd", "workflow_ref": "intake@v1"})

        run_result = {}

        def stage_run():
            try:
                run_result["answer"] = operator.post("/api/projects/acme/stage/run", {}, timeout=120)
            except Exception as e:  # reported below
                run_result["error"] = e

        runner = threading.Thread(target=stage_run, daemon=True)
        runner.start()
        prompts = []
        deadline = time.monotonic() + 60
        while not prompts and time.monotonic() < deadline and runner.is_alive():
            prompts = json.loads(operator.get("/api/permissions/pending")[1])
            time.sleep(0.1)
        if check(len(prompts) == 1 and prompts[0].get("tool") == "Bash",
                 "the relay of the unpacked executable put the Bash request to the operator (%r)" % prompts):
            operator.post("/api/permissions/respond", {"prompt_id": prompts[0]["prompt_id"], "decision": "allow-once"})
        runner.join(120)
        answer = run_result.get("answer", (None, ""))
        check(answer[0] == 200 and "Bash ran with" in answer[1],
              "the stage run ended (%r)" % (run_result.get("error") or answer[1][-2000:]))

        mcp = json.loads((vault / "projects" / "acme" / ".claude" / "mcp.json").read_text())
        servers = list(mcp["mcpServers"].values())
        relay = str((root / APP_DIR / "workflow-operator").resolve())
        check(len(servers) == 1 and servers[0]["command"] == relay and servers[0]["args"] == ["--permission-mcp"],
              "mcp.json names the unpacked executable %s (%r)" % (relay, servers))
    finally:
        operator.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--source-dir", type=Path, required=True)
    args = parser.parse_args()

    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print("skipped: missing " + ", ".join(missing) + " (scripts/install-deps.sh installs them)")
        return SKIP
    if not (args.build_dir / "bin" / "workflow-operator").exists():
        print("skipped: %s holds no executables" % args.build_dir)
        return SKIP

    with tempfile.TemporaryDirectory(prefix="nalto-package-") as t:
        tmp = Path(t)
        deb = build_package(args.build_dir.resolve(), tmp / "out")
        print("package: %s (%d KB)" % (deb.name, deb.stat().st_size // 1024), flush=True)
        check_contents(deb, args.build_dir, args.source_dir)
        root = tmp / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        check_validators(deb, root)
        check_unpacked_apps(root, tmp, args.source_dir)

    if failures:
        print("%d check(s) failed:\n  %s" % (len(failures), "\n  ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
