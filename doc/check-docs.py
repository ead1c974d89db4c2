#!/usr/bin/env python3
"""Checks that the man pages and the bash completion agree with what they
describe.

    check-docs.py tool TOOL PAGE.1 COMPLETION
        every option that `quorvex --help` and `quorvex COMMAND --help` print
        is in the page (a command's options in its own section) and in the
        completion, and every option the page names is printed by some help;
    check-docs.py library HEADER PAGE.3
        every function, result code, setting and constant of the header is in
        the page, and every one the page names is declared in the header.
"""
import os
import re
import runpy
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
# The generator's own parser, so that the check reads help as the pages do.
gen = types.SimpleNamespace(**runpy.run_path(os.path.join(HERE, "gen-tool-docs.py")))

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def roff_text(path):
    """The page's text without roff escapes and font changes."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
    return text


def sections(text):
    """Page text split at the command headings (.SS quorvex COMMAND)."""
    parts = {}
    current = ""
    for line in text.split("\n"):
        m = re.match(r'^\.SS "?quorvex (\S+?)"?$', line)
        if m:
            current = m.group(1)
        elif line.startswith(".SH"):
            current = ""
        parts.setdefault(current, []).append(line)
    return {k: "\n".join(v) for k, v in parts.items()}


def complete(completion, words):
    """COMPREPLY of the completion for `quorvex WORDS...`, cursor on the last."""
    script = ('source "$1"; shift; COMP_WORDS=(quorvex "$@"); COMP_CWORD=$#; _quorvex; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    out = subprocess.run(["bash", "-c", script, "complete", completion, *words],
                         check=True, capture_output=True, text=True).stdout
    return {w for w in out.split("\n") if w}


def check_tool(tool, page, completion):
    failures = []
    top = gen.parse(gen.run_help(tool))
    commands = {}
    for heading, entries in top["sections"]:
        if heading == "Subcommands":
            commands = {n.split(" ")[0]: None for n, _ in entries}
    helped = {"": set()}
    for heading, entries in top["sections"]:
        for names, _ in entries:
            helped[""].update(gen.option_names(names))
    for name in commands:
        info = gen.parse(gen.run_help(tool, name))
        helped[name] = set()
        for heading, entries in info["sections"]:
            for names, _ in entries:
                helped[name].update(gen.option_names(names))

    text = roff_text(page)
    parts = sections(text)
    with open(completion, encoding="utf-8") as f:
        bash = f.read()
    for name, options in sorted(helped.items()):
        if name and name not in parts:
            failures.append("command %s has no section in the page" % name)
            continue
        for option in sorted(options):
            where = parts.get(name, text) if name else text
            if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), where):
                failures.append("%s %s is missing from the page" % (name or "quorvex", option))
            if name and not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), bash):
                failures.append("%s %s is missing from the completion" % (name, option))
        if name and not re.search(r"\b%s\b" % re.escape(name), bash):
            failures.append("command %s is missing from the completion" % name)

    # The completion itself, run the way bash runs it: a command's name from
    # its first letters, and its long options after "--".
    for name, options in sorted(helped.items()):
        if not name:
            continue
        long_options = {o for o in options if o.startswith("--")}
        for words, want in (([name[:2]], {name}), ([name, "--"], long_options)):
            got = complete(completion, words)
            if not want <= got or (words[-1] == "--" and got != want):
                failures.append("completing %s gives %s, not %s" % (
                    " ".join(words), sorted(got), sorted(want)))

    every = set().union(*helped.values())
    for line in text.split("\n"):
        # The option terms, and the tool's command lines of the examples
        # (what follows a pipe is another program).
        line = line.strip()
        if not (line.startswith("-") or line.startswith("quorvex ")):
            continue
        line = re.split(r"\||&&", line)[0]
        for option in OPTION.findall(line):
            if option not in every and re.search(r"[A-Za-z]{2}", option):
                failures.append("the page names %s, which no --help prints" % option)
    return failures


def check_library(header, page):
    failures = []
    with open(header, encoding="utf-8") as f:
        declared_text = f.read()
    functions = set(re.findall(r"QUORVEX_CALL\s*\*?\s*(\w+)\s*\(", declared_text))
    functions.discard("QuorvexProgressFn")
    constants = set(re.findall(r"#define\s+(QUORVEX_(?:JOB|OPT|ENTRY|RESTORE|READ|COUNTER|PHASE|EXTRACT|OK|ERROR|NO_|BAD_|STOPPED)\w*)", declared_text))
    constants |= set(re.findall(r"\b(QUORVEX_OPT_\w+)\s*=", declared_text))
    types = set(re.findall(r"\b(Quorvex[A-Z]\w*)\b", declared_text))
    text = roff_text(page)
    for name in sorted(functions | constants):
        if not re.search(r"\b%s\b" % re.escape(name), text):
            failures.append("%s is missing from the page" % name)
    known = functions | constants | types
    for name in set(re.findall(r"\b(QUORVEX_[A-Z0-9_]+|Quorvex[A-Z]\w*)\b", text)):
        if name not in known:
            failures.append("the page names %s, which the header does not declare" % name)
    return failures


def main():
    kind = sys.argv[1]
    failures = check_tool(*sys.argv[2:5]) if kind == "tool" else check_library(*sys.argv[2:4])
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
