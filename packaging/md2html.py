#!/usr/bin/env python3
"""Turns one of the project's Markdown guides into a stand-alone HTML page that a browser
opens from the disk: cmark-gfm renders it (tables, autolinks), headings get the anchors
that the guides' tables of contents link to, and links between the installed guides point
at their HTML pages.

Usage: md2html.py CMARK_GFM INPUT.md OUTPUT.html TITLE [FROM=TO ...]
Each FROM=TO replaces a link target FROM (a Markdown file or an image) by TO; links to
other Markdown files are left as plain text."""

import html
import re
import subprocess
import sys

STYLE = """body { font-family: sans-serif; max-width: 60em; margin: 1em auto; padding: 0 1em;
  line-height: 1.4; }
table { border-collapse: collapse; } th, td { border: 1px solid #bbb; padding: 0.2em 0.5em;
  vertical-align: top; }
code, pre { background: #f4f4f4; } pre { padding: 0.5em; overflow-x: auto; }
img { max-width: 100%; }"""


def anchor(heading_html, taken):
    """The anchor a heading gets where the guides are read online: its text in lower case,
    without punctuation but hyphens, blanks as hyphens; a repeated one numbered."""
    text = html.unescape(re.sub(r"<[^>]+>", "", heading_html)).strip().lower()
    slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
    name, n = slug, 1
    while name in taken:
        name = f"{slug}-{n}"
        n += 1
    taken.add(name)
    return name


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    cmark, source, target, title = sys.argv[1:5]
    links = dict(arg.split("=", 1) for arg in sys.argv[5:])
    with open(source, encoding="utf-8") as f:
        markdown = f.read()
    body = subprocess.run(
        [cmark, "--extension", "table", "--extension", "autolink", "--to", "html"],
        input=markdown, capture_output=True, text=True, check=True).stdout

    taken = set()
    body = re.sub(r"<h([1-6])>(.*?)</h\1>",
                  lambda m: f'<h{m[1]} id="{anchor(m[2], taken)}">{m[2]}</h{m[1]}>', body)

    def relink(m):
        path, _, fragment = m[2].partition("#")
        if path in links:
            path = links[path]
        return m[1] + path + ("#" + fragment if fragment else "") + '"'

    body = re.sub(r'((?:href|src)=")([^"]*)"', relink, body)
    # A guide that is not installed beside this one is named, not linked.
    body = re.sub(r'<a href="[^":#]*\.md(?:#[^"]*)?">(.*?)</a>', r"\1", body)
    page = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>\n{STYLE}\n</style>\n</head>\n"
            f"<body>\n{body}</body>\n</html>\n")
    with open(target, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
