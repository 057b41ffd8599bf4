#!/usr/bin/env python3
"""Fails when product code reaches files around the vault's door.

Every read, write, append, replace, listing, look and removal of a file
under the vault root or the knowledge repository goes through the door:
src/core/vault.* and the containment helpers it is built on (beneath.*,
with fs_util.*, file_stamp.* and folder_lock.* below them). This check reads
the product's sources (src/ and apps/, tests and benchmarks aside) with
comments and string literals blanked out, and reports every use of

  - std::filesystem calls that look at or change the disk (exists,
    is_directory, directory_iterator, create_directories, remove, rename,
    copy_file, last_write_time, canonical, ...);
  - file streams (std::ifstream / std::ofstream / std::fstream, fopen);
  - raw system calls on paths or folder handles (::open, ::openat,
    ::rename, ::unlink, ::mkdir, ::stat, ::lstat, ::readlink, ...);
  - fs_util's path-only helpers (read_file, write_file, atomic_write,
    detail::append_file), which know no root to stay in;

outside the door. Path arithmetic (operator/, lexically_normal, filename,
parent_path, is_absolute, ...) is not flagged.

Files that touch paths which are not the vault's keep an allowance below:
the exact number of such uses, with the reason. A new use in any file, an
allowed file with more uses than its allowance, or an allowance no longer
used up (lower it) fails the check. Usage: check-vault-door.py <source dir>
"""
import pathlib
import re
import sys

# The door itself.
DOOR = {
    "src/core/beneath.cc", "src/core/beneath.h",
    "src/core/vault.cc", "src/core/vault.h",
    "src/core/fs_util.cc", "src/core/fs_util.h",
    "src/core/file_stamp.cc", "src/core/file_stamp.h",
    "src/core/folder_lock.cc", "src/core/folder_lock.h",
}

# Folders that are never handed a vault path: the HTTP layer (the
# front-end's built pages, /proc/self/exe), the native window and the shell
# that starts it (the window module, the pages).
EXEMPT_FOLDERS = ("src/http/", "src/window/", "src/shell/")

# Paths that are not the vault's: each file, how many uses it may have, and why.
ALLOWED = {
    "apps/builder/src/config.cc": (4, "the builder's settings file under ~/.config, not in the vault"),
    "apps/builder/src/setup.cc": (3, "the setup wizard's checks of folders the user types, before any is the vault"),
    "apps/builder/src/api.cc": (1, "the front-end's built pages beside the executable"),
    "apps/operator/src/api.cc": (1, "the front-end's built pages beside the executable"),
    "apps/operator/src/onboarding.cc": (15, "the operator's settings under ~/.config, ~/.claude.json and the claude executable"),
    "apps/operator/src/allow_rules.cc": (4, "the trusted digests of the rule files, beside the operator's settings under ~/.config"),
    "apps/operator/src/native.cc": (1, "the folder the user picks in the system's dialog"),
    "src/workflows/playbooks.cc": (4, "the Claude skills folder under ~/.claude/skills, not in the vault"),
    "src/runner/process.cc": (4, "executables, the working folder and the null device of a child process"),
    "src/runner/orchestrator.cc": (1, "/proc/self/exe, to find the permission relay beside it"),
}

FS_CALLS = (
    "exists|is_regular_file|is_directory|is_symlink|is_empty|is_other|is_fifo|file_size|last_write_time|"
    "status|symlink_status|directory_iterator|recursive_directory_iterator|create_directory|create_directories|"
    "create_directory_symlink|create_symlink|create_hard_link|remove|remove_all|rename|copy|copy_file|"
    "copy_symlink|resize_file|permissions|canonical|weakly_canonical|read_symlink|space|equivalent|hard_link_count"
)
PATTERNS = [
    ("std::filesystem call", re.compile(r"\b(?:fs|std::filesystem)::(?:" + FS_CALLS + r")\b")),
    ("file stream", re.compile(r"\bstd::(?:i|o)?fstream\b|\bfopen\s*\(|#\s*include\s*<fstream>")),
    ("system call", re.compile(
        r"(?<![\w:])::(?:open|openat|creat|rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|rmdir|stat|"
        r"lstat|fstatat|truncate|link|linkat|symlink|symlinkat|readlink|readlinkat|utimensat|opendir|"
        r"fdopendir|access|faccessat|chmod)\s*\(")),
    ("path-only helper", re.compile(
        r"(?<![\w:.>])(?:read_file|write_file|atomic_write|detail::append_file|append_file)\s*\(")),
]


def blank_comments_and_strings(text):
    """The text with comments and string/char literals replaced by spaces."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            # An #include's <...> is no literal; "..." includes are blanked, which is fine.
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    failures = []
    seen = {}
    for folder in ("src", "apps"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cc", ".h") or "frontend" in path.parts or "node_modules" in path.parts:
                continue
            rel = path.relative_to(root).as_posix()
            # Fuzz harnesses build their own throw-away trees to test the door.
            if rel in DOOR or rel.startswith(EXEMPT_FOLDERS) or rel.endswith("_fuzz.cc"):
                continue
            text = blank_comments_and_strings(path.read_text(encoding="utf-8"))
            hits = []
            for lineno, line in enumerate(text.splitlines(), 1):
                for what, pattern in PATTERNS:
                    for m in pattern.finditer(line):
                        hits.append(f"{rel}:{lineno}: {what}: {m.group(0).strip()}")
            seen[rel] = hits
            allowed, reason = ALLOWED.get(rel, (0, None))
            if len(hits) > allowed:
                if reason:
                    failures.append(f"{rel}: {len(hits)} uses, {allowed} allowed ({reason}):")
                else:
                    failures.append(f"{rel}: reaches files around the vault's door (src/core/vault.h):")
                failures.extend("  " + h for h in hits)
    for rel, (allowed, reason) in ALLOWED.items():
        used = len(seen.get(rel, []))
        if used < allowed:
            failures.append(f"{rel}: allowed {allowed} uses but has {used}: lower its allowance")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"vault door: {len(seen)} files checked, no file access around the door")
    return 0


if __name__ == "__main__":
    sys.exit(main())
