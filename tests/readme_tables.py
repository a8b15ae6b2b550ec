#!/usr/bin/env python3
"""The README's tables against the code they describe:
  readme_tables.py SOURCE_DIR

- the API table ("| route | methods | answer |") against s_routes in
  app/main.cpp: the same paths in the same order (a capitalised segment
  such as ID stands for the row's '*'), the same methods ("every" for a row
  of every method), and a last row "anything else" for the web root;
- the WebSocket table ("| command | match | answer |") against s_commands
  in app/channel.cpp: each row's name and how it matches;
- the content types ("| extensions | type |") against s_known_types in
  net/http/types.cpp: the same extensions with the same types;
- the recipes of "Changing the service": every file they name exists, and
  every table they name ("`s_x` in `dir/file`") is in that file.
Exits 1 with the list of differences.
"""
import os
import re
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
errors = []


def read(rel):
    with open(os.path.join(SRC, rel), encoding="utf-8") as f:
        return f.read()


def table(text, header):
    """The cells of every row of the table whose header row starts with the
    given column names, the header and its separator left out."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and [c.lower() for c in cells[:len(header)]] == header:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split(" | ")])
            return rows
    errors.append(f"README.md: no table with the header | {' | '.join(header)} |")
    return []


def static_rows(source, name):
    """The text of the array initialiser `name[] = { ... };`, comments out."""
    m = re.search(re.escape(name) + r"\[\]\s*=\s*\{(.*?)\n\};", source, re.S)
    if not m:
        errors.append(f"no table {name}")
        return ""
    return re.sub(r"//[^\n]*", "", m.group(1))


def check_routes(readme):
    code = []
    for m in re.finditer(r'\{\s*"([^"]*)",\s*(NULL|"([^"]*)")', static_rows(read("app/main.cpp"), "s_routes")):
        code.append((m.group(1), "every" if m.group(2) == "NULL" else m.group(3)))
    doc = []
    rows = table(readme, ["route", "methods"])
    if not rows or rows[-1][0] != "anything else":
        errors.append("routes: the last row is not \"anything else\" (the web root)")
    for cells in rows[:-1]:
        m = re.fullmatch(r"`([^`]+)`", cells[0])
        if not m:
            errors.append(f"routes: a row that does not start with a `path`: {cells[0]}")
            continue
        path = re.sub(r"/[A-Z][A-Z0-9_]*(?=/|$)", "/*", m.group(1))
        methods = cells[1].replace(" ", "")
        doc.append((path, methods))
    if doc != code:
        errors.append(f"routes: the README has {doc},\n    app/main.cpp s_routes {code}")


def check_commands(readme):
    kinds = {"MATCH_PREFIX": "prefix", "MATCH_WORD": "whole"}
    code = [(m.group(1), kinds.get(m.group(2), m.group(2))) for m in
            re.finditer(r'\{\s*"([^"]*)",\s*(\w+)', static_rows(read("app/channel.cpp"), "s_commands"))]
    doc = []
    for cells in table(readme, ["command", "match"]):
        m = re.fullmatch(r"(prefix|whole) `([^`]+)`", cells[1])
        if not m:
            errors.append(f"commands: a match that reads neither \"prefix `NAME`\" nor \"whole `NAME`\": {cells[1]}")
            continue
        doc.append((m.group(2), m.group(1)))
    if doc != code:
        errors.append(f"commands: the README has {doc},\n    app/channel.cpp s_commands {code}")


def check_types(readme):
    code = {}
    for m in re.finditer(r'\{STR\("([^"]*)"\),\s*STR\("([^"]*)"\)\}',
                         static_rows(read("net/http/types.cpp"), "s_known_types")):
        code.setdefault(m.group(1), m.group(2))  # the first match wins
    doc = {}
    for cells in table(readme, ["extensions", "type"]):
        for ext in re.findall(r"`([^`]+)`", cells[0]):
            if ext in doc:
                errors.append(f"types: {ext} in two rows")
            doc[ext] = cells[1].strip("`")
    for ext in sorted(set(code) | set(doc)):
        if code.get(ext) != doc.get(ext):
            errors.append(f"types: .{ext} is {doc.get(ext)} in the README, {code.get(ext)} in types.cpp")


def check_recipes(readme):
    m = re.search(r"\n## Changing the service\n(.*?)\n## ", readme, re.S)
    if not m:
        errors.append("README.md: no section \"Changing the service\"")
        return
    text = m.group(1)
    for path in sorted(set(re.findall(r"`((?:app|net|tests|bench|web|scripts)/[\w./]*)`", text))):
        if not os.path.exists(os.path.join(SRC, path)):
            errors.append(f"recipes: {path} does not exist")
    for name, path in re.findall(r"`(s_\w+)` in `([\w./]+)`", text):
        if os.path.isfile(os.path.join(SRC, path)) and not re.search(r"\b" + name + r"\[\]", read(path)):
            errors.append(f"recipes: {path} has no table {name}")


readme = read("README.md")
check_routes(readme)
check_commands(readme)
check_types(readme)
check_recipes(readme)
if errors:
    print("README.md differs from the code:\n  " + "\n  ".join(errors))
    sys.exit(1)
print("README.md's routes, commands, content types and recipes match the code")
