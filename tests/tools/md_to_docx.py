#!/usr/bin/env python3
# /// script
# requires-python = ">=3.9"
# dependencies = ["python-docx"]
# ///
"""Fixture of the knowledge repository's export script: converts a markdown
file to a Word document with python-docx.

    md_to_docx.py INPUT OUTPUT [--project-name TITLE]

Understands what the tests' artifacts use: ATX headings (# to ######),
bullet items ("- " or "* "), numbered items ("1. "), **bold** and *italic*
spans, and paragraphs separated by blank lines (lines of one paragraph are
joined with a blank). A YAML front-matter block at the top is skipped. With
--project-name the document starts with that title.

Exits 0 after writing OUTPUT; on an unreadable input it prints the reason as
the last line of standard error and exits 1.
"""
import argparse
import re
import sys

from docx import Document

INLINE = re.compile(r"(\*\*[^*]+\*\*|\*[^*]+\*)")


def add_runs(paragraph, text):
    for part in INLINE.split(text):
        if not part:
            continue
        if part.startswith("**") and part.endswith("**") and len(part) > 4:
            paragraph.add_run(part[2:-2]).bold = True
        elif part.startswith("*") and part.endswith("*") and len(part) > 2:
            paragraph.add_run(part[1:-1]).italic = True
        else:
            paragraph.add_run(part)


def strip_front_matter(lines):
    if lines and lines[0].strip() == "---":
        for i in range(1, len(lines)):
            if lines[i].strip() == "---":
                return lines[i + 1:]
    return lines


def convert(markdown, doc):
    pending = []

    def flush():
        if pending:
            add_runs(doc.add_paragraph(), " ".join(pending))
            pending.clear()

    for raw in strip_front_matter(markdown.splitlines()):
        line = raw.rstrip()
        heading = re.match(r"^(#{1,6})\s+(.*)$", line)
        bullet = re.match(r"^\s*[-*]\s+(.*)$", line)
        numbered = re.match(r"^\s*\d+[.)]\s+(.*)$", line)
        if not line.strip():
            flush()
        elif heading:
            flush()
            doc.add_heading(heading.group(2).strip(), level=len(heading.group(1)))
        elif bullet:
            flush()
            add_runs(doc.add_paragraph(style="List Bullet"), bullet.group(1))
        elif numbered:
            flush()
            add_runs(doc.add_paragraph(style="List Number"), numbered.group(1))
        else:
            pending.append(line.strip())
    flush()


def main():
    parser = argparse.ArgumentParser(description="Convert markdown to .docx")
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--project-name")
    args = parser.parse_args()
    try:
        with open(args.input, encoding="utf-8") as f:
            markdown = f.read()
    except (OSError, UnicodeDecodeError) as e:
        print(f"Cannot read {args.input}: {e}", file=sys.stderr)
        return 1
    doc = Document()
    if args.project_name:
        doc.add_heading(args.project_name, level=0)
    convert(markdown, doc)
    doc.save(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
