#!/usr/bin/env python3
"""Compares how two sources set up the web engine: the benchmark's bare view against the program.

Usage: engine_settings.py BARE_VIEW_SOURCE PROGRAM_SOURCE_OR_FOLDER...

The bare view stands for any program on the engine that makes the same settings, so it must make
exactly the program's, no more and no fewer. Read from each source (every .c/.cpp file of a folder):
  - the setter calls of the engine's settings, of the web context and of its memory-pressure
    settings (webkit_settings_set_*, webkit_web_context_set_*, webkit_memory_pressure_settings_set_*),
    with their arguments after the object they act on;
  - the construction properties of a web context or web view (g_object_new), by name, except
    those that only wire objects together or say where data is kept;
  - the engine's environment switches set with g_setenv ("WEBKIT_*"), with value and overwrite flag.
Calls in a block that runs only when an environment variable asks for it (an `if` whose condition
reads getenv) are debugging switches, not settings, and are left out. Comments and layout do not
count; a named constant of the same file stands for its value; true/false are TRUE/FALSE.

Exit status 0 when both sources make the same settings, 1 with the difference printed otherwise,
2 when a source cannot be read or holds no engine setting at all (the reader would be broken)."""

import pathlib
import re
import sys

SETTERS = re.compile(r"\b(webkit_settings_set_\w+|webkit_web_context_set_\w+|webkit_memory_pressure_settings_set_\w+)\s*\(")
CONSTRUCTION = re.compile(r"\bg_object_new\s*\(")
ENGINE_TYPES = ("WEBKIT_TYPE_WEB_CONTEXT", "WEBKIT_TYPE_WEB_VIEW")
# Properties that connect objects (the web view's context, the bridge's content manager) or name
# the folders of the user's data: not settings of the engine's behaviour.
WIRING_PROPERTIES = {"web-context", "user-content-manager", "website-data-manager"}
SETENV = re.compile(r"\bg_setenv\s*\(")
CONDITIONAL = re.compile(r"\bif\s*\(")
CONSTANT = re.compile(r"\b(?:constexpr|const)\s+[\w:<>\s*&]*?\b(\w+)\s*=\s*([^;{}]+);")
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+([^\n]+)$", re.MULTILINE)
SOURCE_SUFFIXES = (".c", ".cc", ".cpp")


def blank(text):
    """What stands in for a piece of text that does not count: a blank, and its line breaks."""
    return "\n" * text.count("\n") or " "


def literal_end(text, start):
    """Index just after the string or character literal that opens at `start`."""
    quote = text[start]
    i = start + 1
    while i < len(text) and text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i + 1


def strip_comments(text):
    """The text with every comment blanked; string and character literals kept, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" ")
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c in "\"'":
            end = literal_end(text, i)
            out.append(text[i:end])
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, start, opening, closer):
    """Index just after the bracket that closes the one at `start`, skipping literals."""
    depth = 0
    i, n = start, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            i = literal_end(text, i)
            continue
        if c == opening:
            depth += 1
        elif c == closer:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError(f"unbalanced {opening}{closer} at offset {start}")


def without_environment_switches(text):
    """The text with the statement of every `if` whose condition reads getenv blanked out."""
    pieces = []
    pos = 0
    for match in CONDITIONAL.finditer(text):
        if match.start() < pos:
            continue
        paren = match.end() - 1
        after_condition = closing(text, paren, "(", ")")
        if "getenv" not in text[paren:after_condition]:
            continue
        body = after_condition
        while body < len(text) and text[body].isspace():
            body += 1
        if body < len(text) and text[body] == "{":
            end = closing(text, body, "{", "}")
        else:
            end = text.find(";", body) + 1
        pieces.append(text[pos:match.start()])
        pieces.append(blank(text[match.start():end]))
        pos = end
    pieces.append(text[pos:])
    return "".join(pieces)


def arguments(text, paren):
    """The top-level arguments of the call whose opening parenthesis is at `paren`."""
    end = closing(text, paren, "(", ")")
    inner = text[paren + 1:end - 1]
    args, depth, current = [], 0, []
    i = 0
    while i < len(inner):
        c = inner[i]
        if c in "\"'":
            end = literal_end(inner, i)
            current.append(inner[i:end])
            i = end
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            args.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    args.append("".join(current))
    return [a.strip() for a in args]


def constants(text):
    """Named constants of the file whose value is one literal or name: name -> value."""
    found = {}
    for pattern in (CONSTANT, DEFINE):
        for name, value in pattern.findall(text):
            value = value.strip()
            if re.fullmatch(r"[\w.+-]+|\"[^\"]*\"", value):
                found[name] = value
    return found


def normal(arg, named):
    """One argument in a form that does not depend on layout or on how the value is named."""
    arg = re.sub(r"\s+", " ", arg.strip())
    seen = set()
    while arg in named and arg not in seen:
        seen.add(arg)
        arg = named[arg]
    return {"true": "TRUE", "false": "FALSE", "nullptr": "NULL"}.get(arg, arg)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def settings_of_text(text):
    """The engine settings that a source text makes: setting -> line of its first occurrence."""
    clean = strip_comments(text)
    named = constants(clean)
    clean = without_environment_switches(clean)
    found = {}

    def add(setting, offset):
        found.setdefault(setting, line_of(clean, offset))

    for match in SETTERS.finditer(clean):
        args = arguments(clean, match.end() - 1)
        values = ", ".join(normal(a, named) for a in args[1:])
        add(f"{match.group(1)}({values})", match.start())
    for match in CONSTRUCTION.finditer(clean):
        args = arguments(clean, match.end() - 1)
        if not args or args[0] not in ENGINE_TYPES:
            continue
        for prop in args[1::2]:
            name = normal(prop, named)
            if name.startswith('"') and name.strip('"') not in WIRING_PROPERTIES:
                add(f"g_object_new({args[0]}, {name}, ...)", match.start())
    for match in SETENV.finditer(clean):
        args = [normal(a, named) for a in arguments(clean, match.end() - 1)]
        if args and args[0].startswith('"WEBKIT_'):
            add(f"g_setenv({', '.join(args)})", match.start())
    return found


def sources(paths):
    for path in paths:
        p = pathlib.Path(path)
        if p.is_dir():
            yield from sorted(f for f in p.iterdir() if f.suffix in SOURCE_SUFFIXES)
        else:
            yield p


def settings_of(paths):
    """Setting -> "file:line" of its first occurrence among the sources."""
    found = {}
    for path in sources(paths):
        for setting, line in settings_of_text(path.read_text(encoding="utf-8")).items():
            found.setdefault(setting, f"{path}:{line}")
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        bare = settings_of(argv[1:2])
        program = settings_of(argv[2:])
    except (OSError, UnicodeDecodeError, ValueError) as e:
        print(f"cannot read the sources: {e}", file=sys.stderr)
        return 2
    for name, found in (("the bare view", bare), ("the program", program)):
        if not found:
            print(f"no engine setting found in {name}: the reader no longer understands the source", file=sys.stderr)
            return 2
    only_program = sorted(set(program) - set(bare))
    only_bare = sorted(set(bare) - set(program))
    if only_program or only_bare:
        print("the bare view and the program set up the web engine differently:")
        for setting in only_program:
            print(f"  only in the program ({program[setting]}): {setting}")
        for setting in only_bare:
            print(f"  only in the bare view ({bare[setting]}): {setting}")
        return 1
    print(f"the bare view makes the program's {len(program)} engine settings:")
    for setting in sorted(program):
        print(f"  {setting}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
