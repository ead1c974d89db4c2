#!/usr/bin/env python3
"""Builds the quorvex(1) page source and the bash completion from the tool's
own --help output, so that neither can list a command or an option that the
tool lacks, nor miss one that it has.

    gen-tool-docs.py TOOL TEMPLATE VERSION OUT.scd OUT.bash

TEMPLATE is scdoc text with the placeholders @VERSION@, @OPTIONS@, @COMMANDS@,
@EXIT_STATUS@, @ENVIRONMENT@ and @EXAMPLES@; after a line "%%%%" it holds
the descriptions of the environment variables ("%% env NAME") and the
examples of each command ("%% example COMMAND"). Every variable that a help
text names needs a description; an example of a command that the tool lacks
is left out.
"""
import re
import subprocess
import sys

OPTION_LINE = re.compile(r"^  (\S.*?)(?:\s{2,}(.*))?$")
HEADING = re.compile(r"^(\S[^:]*):$")
VARIABLE = re.compile(r"\b(QUORVEX_[A-Z_]+|TMPDIR)\b")


def run_help(tool, *args):
    out = subprocess.run([tool, *args, "--help"], check=True, capture_output=True, text=True)
    return out.stdout


def parse(text):
    """One help text: description, usage, sections of (names, description),
    and the footer."""
    lines = text.rstrip("\n").split("\n")
    result = {"description": "", "usage": "", "sections": [], "footer": ""}
    i = 0
    if lines and not lines[0].startswith("Usage:"):
        result["description"] = lines[0].strip()
        i = 1
    section = None
    footer = []
    for line in lines[i:]:
        if line.startswith("Usage:"):
            result["usage"] = line[len("Usage:"):].strip()
            continue
        heading = HEADING.match(line)
        if heading and not footer:
            section = (heading.group(1), [])
            result["sections"].append(section)
            continue
        if not line.strip():
            if section is not None and section[1]:
                section = None
            continue
        if section is not None:
            if line.startswith("    ") and section[1]:
                names, desc = section[1][-1]
                section[1][-1] = (names, (desc + " " + line.strip()).strip())
                continue
            m = OPTION_LINE.match(line)
            if m:
                section[1].append((m.group(1).strip(), (m.group(2) or "").strip()))
                continue
        footer.append(line.strip())
    result["footer"] = " ".join(footer).strip()
    return result


def option_names(names):
    """'-q,--quiet' -> ['-q', '--quiet']; '--log-dir DIR' -> ['--log-dir']."""
    first = names.split(" ")[0]
    return [n for n in first.split(",") if n.startswith("-")]


def value_name(names):
    parts = names.split(" ", 1)
    if len(parts) < 2 or not parts[0].startswith("-"):
        return ""
    token = parts[1].split(" ")[0]
    if token.endswith(":"):  # "Excludes:" and the like: a flag
        return ""
    return token.split(":")[0].split("=")[0]


def esc(text):
    return re.sub(r"([\\*_`])", r"\\\1", text)


def render_entry(names, desc):
    # CLI11 notes what an option excludes or needs after its names.
    for word, text in (("Excludes", "Not together with"), ("Needs", "Needs")):
        m = re.search(r"\b%s: (.*?)(?= [A-Z][a-z]+:|$)" % word, names)
        if m:
            desc = (desc.rstrip(". ") + ". " if desc else "") + "%s %s." % (
                text, ", ".join(m.group(1).split()))
    opts = option_names(names)
    value = value_name(names)
    if opts:
        term = ", ".join("*" + esc(o) + "*" for o in opts)
        if value:
            term += " _" + esc(value) + "_"
    else:
        term = "_" + esc(names.split(" ")[0]) + "_"
    return term + "\n\t" + esc(desc or "") + "\n"


def render_command(name, info):
    out = ["## " + esc(name), ""]
    if info["usage"]:
        out += ["*" + esc(info["usage"].split(" ", 1)[0]) + "* " +
                esc(info["usage"].split(" ", 1)[1] if " " in info["usage"] else ""), ""]
    if info["description"]:
        out += [esc(info["description"]) + ".", ""]
    for heading, entries in info["sections"]:
        if heading == "Subcommands":
            continue
        for names, desc in entries:
            out.append(render_entry(names, desc))
    return "\n".join(out)


def split_template(text):
    main, _, defs = text.partition("\n%%%%\n")
    blocks = {}
    current = None
    for line in defs.split("\n"):
        m = re.match(r"^%% (env|example) (\S+)$", line)
        if m:
            current = (m.group(1), m.group(2))
            blocks[current] = []
        elif current is not None:
            blocks[current].append(line)
    return main, {k: "\n".join(v).strip("\n") for k, v in blocks.items()}


def completion(commands):
    words = " ".join(sorted(commands))
    cases = []
    for name, info in sorted(commands.items()):
        opts, files, dirs = [], [], []
        for heading, entries in info["sections"]:
            if heading in ("Positionals", "Subcommands"):
                continue
            for names, _ in entries:
                opts += option_names(names)
                value = value_name(names)
                if value in ("FILE", "PATH"):
                    files += option_names(names)
                elif value == "DIR":
                    dirs += option_names(names)
        cases.append(
            "    %s)\n      opts=\"%s\"\n      files=\"%s\"\n      dirs=\"%s\"\n      ;;" %
            (name, " ".join(opts), " ".join(files), " ".join(dirs)))
    return """# bash completion for quorvex (generated from the tool's --help)
_quorvex() {
  local cur prev cmd i opts files dirs
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  cmd=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -*) ;;
      *) cmd="${COMP_WORDS[i]}"; break ;;
    esac
  done
  if [ -z "$cmd" ]; then
    COMPREPLY=($(compgen -W "%s --help --version" -- "$cur"))
    return
  fi
  opts=""; files=""; dirs=""
  case "$cmd" in
%s
  esac
  for i in $dirs; do
    if [ "$prev" = "$i" ]; then COMPREPLY=($(compgen -d -- "$cur")); return; fi
  done
  for i in $files; do
    if [ "$prev" = "$i" ]; then COMPREPLY=($(compgen -f -- "$cur")); return; fi
  done
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _quorvex quorvex
""" % (words, "\n".join(cases))


def main():
    tool, template_path, version, out_scd, out_bash = sys.argv[1:6]
    top_text = run_help(tool)
    top = parse(top_text)
    names = []
    for heading, entries in top["sections"]:
        if heading == "Subcommands":
            names = [n.split(" ")[0] for n, _ in entries]
    commands = {}
    texts = [top_text]
    for name in names:
        text = run_help(tool, name)
        texts.append(text)
        commands[name] = parse(text)

    with open(template_path, encoding="utf-8") as f:
        main_text, blocks = split_template(f.read())

    rendered = [render_entry(n, d) for h, e in top["sections"] if h != "Subcommands"
                for n, d in e]
    options = "\n".join(rendered)
    body = "\n".join(render_command("quorvex " + name, commands[name]) for name in names)

    footer = top["footer"] or next((c["footer"] for c in commands.values() if c["footer"]), "")
    footer = re.sub(r"^Exit status:\s*", "", footer)
    separator = r";\s+" if ";" in footer else r",\s+(?=\d)"
    statuses = [s.strip().rstrip(".") for s in re.split(separator, footer) if s.strip()]
    exit_text = "\n".join("- " + esc(s) for s in statuses) + "\n"

    mentioned = sorted(set(VARIABLE.findall(" ".join(texts))) | {"TMPDIR"})
    env = []
    for var in mentioned:
        if ("env", var) not in blocks:
            sys.exit("gen-tool-docs: the help names %s, which the template does not describe" % var)
        env.append("*" + esc(var) + "*\n\t" + blocks[("env", var)].replace("\n", "\n\t") + "\n")

    examples = []
    for (kind, name), text in blocks.items():
        if kind == "example" and (name in commands or name == "general"):
            examples.append(text + "\n")

    page = (main_text.replace("@VERSION@", version).replace("@OPTIONS@", options).replace("@COMMANDS@", body)
            .replace("@EXIT_STATUS@", exit_text).replace("@ENVIRONMENT@", "\n".join(env))
            .replace("@EXAMPLES@", "\n".join(examples)))
    with open(out_scd, "w", encoding="utf-8") as f:
        f.write(page)
    with open(out_bash, "w", encoding="utf-8") as f:
        f.write(completion(commands))


if __name__ == "__main__":
    main()
