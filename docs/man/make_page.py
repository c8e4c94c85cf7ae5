#!/usr/bin/env python3
"""Makes a man page from its template and the programs' own --help, at build time.

    make_page.py BIN_DIR TEMPLATE OUTPUT

The template is roff with directive lines that the programs' usages fill in, so that every
option and command their tables print is in the page:

    @OPTIONS PROGRAM ARGS...@        the first block of option lines ("  --name VALUE  text")
                                     in the output of BIN_DIR/PROGRAM ARGS...
    @OPTIONS:VERB PROGRAM ARGS...@   the option lines under command VERB of its commands block
    @COMMANDS PROGRAM ARGS...@       the entries of its commands block (after "commands...:")

A usage line is INDENT FORM, two or more spaces, TEXT; a longer text goes on in lines
indented deeper, and a long FORM may stand alone with its text on the next line.
"""
import os
import re
import shutil
import subprocess
import sys

ENTRY = re.compile(r"^( +)(\S(?:\S| (?! ))*)(?: {2,}(\S.*))?$")
PLACEHOLDER = re.compile(r"^:?[A-Z][A-Z0-9_]*(\.\.\.)?$")


def run(bin_dir, words):
    env = dict(os.environ)
    # A sanitizer build's programs run here too: no leak report for a --help.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    command = [os.path.join(bin_dir, words[0])] + words[1:]
    # ThreadSanitizer needs the address-space layout it expects.
    if os.environ.get("VELMORA_SANITIZE") == "thread" and shutil.which("setarch"):
        command = ["setarch", os.uname().machine, "-R"] + command
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    if done.returncode != 0:
        sys.exit("make_page: %s exited %d: %s" % (" ".join(words), done.returncode, done.stderr))
    return done.stdout.splitlines()


def parse(line):
    """(indent, form, text) of a usage line, or None."""
    if not line.startswith(" "):
        return None
    m = ENTRY.match(line)
    if not m:
        return None
    return len(m.group(1)), m.group(2), m.group(3) or ""


def block(lines, start, options_only):
    """The entries [form, text] from lines[start], with the indented lines under each."""
    entries, base = [], None
    for line in lines[start:]:
        p = parse(line)
        if p is None:
            break
        indent, form, text = p
        if base is None:
            base = indent
        if indent == base:
            if options_only and not form.startswith("-"):
                break
            entries.append([form, text, []])
        elif indent > base and entries:
            entries[-1][2].append(line)
        else:
            break
    return entries


def commands_start(lines):
    for i, line in enumerate(lines):
        if re.match(r"^commands\b.*:$", line):
            return i + 1
    sys.exit("make_page: no commands block")


def option_entries(lines, verb):
    if verb is None:
        for i, line in enumerate(lines):
            p = parse(line)
            if p and p[1].startswith("-"):
                return block(lines, i, True)
        sys.exit("make_page: no option lines")
    for form, _, under in block(lines, commands_start(lines), False):
        if form.split()[0] == verb:
            return block(under, 0, True)
    sys.exit("make_page: no command %s" % verb)


def command_entries(lines):
    entries = []
    for form, text, under in block(lines, commands_start(lines), False):
        # Option lines under a command are its options, listed apart; the rest goes on
        # with its text.
        more = [l.strip() for l in under if not l.strip().startswith("-")]
        entries.append([form, " ".join([t for t in [text] + more if t])])
    return entries


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def form_roff(form):
    """Literal words bold, placeholders (FILE, KEY...) italic, brackets and bars roman."""
    out = []
    for token in re.split(r"(\s+|[\[\]|,])", form):
        if not token:
            continue
        if re.match(r"^(\s+|[\[\]|,])$", token):
            out.append(escape(token))
        elif PLACEHOLDER.match(token):
            out.append("\\fI" + escape(token) + "\\fR")
        else:
            out.append("\\fB" + escape(token) + "\\fR")
    return "".join(out)


def entries_roff(entries):
    out = []
    for form, text in entries:
        out += [".TP", form_roff(form), escape(text) if text else ""]
    return [l for l in out if l != ""]


def main():
    bin_dir, template, output = sys.argv[1:4]
    page = []
    for line in open(template, encoding="utf-8").read().splitlines():
        m = re.match(r"^@(OPTIONS|COMMANDS)(?::(\S+))? (.+)@$", line)
        if not m:
            page.append(line)
            continue
        lines = run(bin_dir, m.group(3).split())
        if m.group(1) == "OPTIONS":
            page += entries_roff([[f, t] for f, t, _ in option_entries(lines, m.group(2))])
        else:
            page += entries_roff(command_entries(lines))
    with open(output + ".tmp", "w", encoding="utf-8") as out:
        out.write("\n".join(page) + "\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
