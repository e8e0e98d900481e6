"""Runs the commands the README and the docs pages show, as a reader would
type them, from the top of the checkout after the README's own build.

A page opts a fenced block in with a line of its own just above it:

    <!-- walk -->            the block (sh or bash) is run with bash -e;
                             each page's blocks in order, each bounded
    <!-- file: PATH -->      the block must be PATH of the checkout, verbatim

In a walked block, what a comment says a command prints is checked too, as
a reader takes it: a trailing comment (`cmd   # FPM 12.5`) and a comment
line right after a command line are what that command prints. Each part of
one, split at " / ", must end a line of the block's output, in the order
written; a note after ", " that starts in lower case is for the reader
(`# 103, touches no network`). A command whose output goes to a file (`>`)
is not checked, nor is a here-document written to a file, nor a comment
line inside a here-document. And `curl`
in a walked block must fail on an HTTP error (`-f`, `--fail`,
`--fail-with-body`) or print the status for the block to check
(`-w '%{http_code}'`): curl exits 0 on a refused request.

Run as root inside a private network namespace and tests/install/sandbox.sh
(CTest does both): the commands serve and read on loopback port 502, and
install the Debian package into a /usr, /etc and /var that the sandbox
throws away. Every block runs in a session of its own,
which is killed when the block ends, so a simulator a block leaves running
goes with it. Files a block writes at the top of the checkout, by a name
the page's blocks give, are removed after the page.

  walk_docs.py ROOT [PAGE...]      (default: README.md and docs/*.md)
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

BLOCK_SECONDS = 120
MARKER = re.compile(r"^<!--\s*(walk|file:\s*(\S+))\s*-->\s*$")
FENCE = re.compile(r"^(```+)\s*([\w-]*)")


def blocks(page):
    """(line, kind, path, text) of each marked block of a page."""
    lines = page.read_text().split("\n")
    found = []
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        if not marker:
            i += 1
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence:
            raise SystemExit(f"{page}:{i + 1}: a marker must stand just above a fenced block")
        end = i + 2
        while end < len(lines) and not lines[end].startswith(fence.group(1)):
            end += 1
        text = "\n".join(lines[i + 2:end]) + "\n"
        if marker.group(1) == "walk":
            if fence.group(2) not in ("sh", "bash"):
                raise SystemExit(f"{page}:{i + 1}: only sh and bash blocks can be walked")
            found.append((i + 3, "walk", None, text))
        else:
            found.append((i + 3, "file", marker.group(2), text))
        i = end + 1
    return found


def trailing_comment(line):
    """(command, comment) of a shell line: the comment is the text after a
    `#` that starts a word outside quotes, or None."""
    quote = None
    escaped = False
    for i, c in enumerate(line):
        if escaped:
            escaped = False
        elif c == "\\" and quote != "'":
            escaped = True
        elif quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip(), line[i + 1:].strip()
    return line, None


def writes_stdout_to_file(command):
    """True when the command sends its standard output to a file."""
    try:
        words = shlex.split(command, comments=False)
    except ValueError:
        return False
    return any(re.fullmatch(r"1?>>?\S*", w) for w in words)


def expected_output(text):
    """[(line offset in the block, expected text)] of a walked block's
    comments, in order: see the module's text."""
    expected = []
    heredoc_end = None
    heredoc_to_file = False
    previous_command = False
    for offset, line in enumerate(text.split("\n")):
        if heredoc_end is not None:
            if line.strip() == heredoc_end:
                heredoc_end = None
                previous_command = False
                continue
            # A script fed to a program (python3 - <<EOF) prints; a file
            # written with cat > FILE <<EOF does not.
            command, comment = trailing_comment(line)
            if comment and command.strip() and not heredoc_to_file:
                expected.append((offset, comment))
            continue
        command, comment = trailing_comment(line)
        if not command.strip():
            if comment and previous_command:
                expected.append((offset, comment))
            previous_command = False
            continue
        heredoc = re.search(r"<<-?\s*'?\"?(\w+)", command)
        if heredoc:
            heredoc_end = heredoc.group(1)
            heredoc_to_file = writes_stdout_to_file(command)
        if comment and not writes_stdout_to_file(command):
            expected.append((offset, comment))
        previous_command = not writes_stdout_to_file(command)
    parts = []
    for offset, comment in expected:
        said = re.split(r", (?=[a-z])", comment, maxsplit=1)[0]
        parts += [(offset, part.strip()) for part in said.split(" / ") if part.strip()]
    return parts


def unchecked_curl(text):
    """Lines of a walked block that call curl so that a refused request
    would still exit 0."""
    found = []
    for offset, line in enumerate(text.split("\n")):
        command, _ = trailing_comment(line)
        for call in re.finditer(r"(?:^|(?<=[\s|;&(!`']))curl\s", command):
            # Its own words: up to the end of its command or quoted script.
            words = re.split(r"[|;&']", command[call.end():], maxsplit=1)[0]
            fails = re.search(r"(?<!\S)(--fail|--fail-with-body|-[a-zA-Z]*f[a-zA-Z]*)(?!\S)", words)
            if not fails and "%{http_code}" not in command[call.end():]:
                found.append(offset)
    return found


def missing_output(text, output):
    """The expected parts (offset, text) that the output does not show, in
    order: each must end a line of the output after the previous one's."""
    lines = output.splitlines()
    at = 0
    missing = []
    for offset, part in expected_output(text):
        for i in range(at, len(lines)):
            if lines[i].rstrip().endswith(part):
                at = i + 1
                break
        else:
            missing.append((offset, part))
    return missing


def run_block(root, text):
    """(exit status or None when it ran out of time, output)."""
    # The output goes to a file, not a pipe: a simulator the block started
    # in the background holds its output open after the block has failed,
    # and waiting for the pipe's end would wait for the time bound.
    with tempfile.TemporaryFile(mode="w+") as log:
        process = subprocess.Popen(["bash", "-e", "-c", text], cwd=root, start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, text=True)
        try:
            status = process.wait(timeout=BLOCK_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            # Whatever the block started in the background goes with it.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        log.seek(0)
        return status, log.read()


def walk(root, page):
    failures = []
    before = {p.name for p in root.iterdir()}
    try:
        for line, kind, path, text in blocks(page):
            where = f"{page.relative_to(root)}:{line}"
            if kind == "file":
                if (root / path).read_text() != text:
                    failures.append(f"{where}: the block is not {path} as it stands")
                else:
                    print(f"{where}: the same as {path}")
                continue
            unsafe = unchecked_curl(text)
            if unsafe:
                failures += [f"{page.relative_to(root)}:{line + offset}: curl exits 0 on a "
                             "refused request: give it -f (or --fail-with-body), or check "
                             "-w '%{http_code}'" for offset in unsafe]
                continue
            status, output = run_block(root, text)
            shown = "".join(f"    {out}\n" for out in output.splitlines())
            if status != 0:
                how = f"exit {status}" if status is not None else f"over {BLOCK_SECONDS} s"
                failures.append(f"{where}: {how}\n{text}{shown}")
                continue
            missing = missing_output(text, output)
            if missing:
                said = "".join(f"  {page.relative_to(root)}:{line + offset}: {part!r}\n"
                               for offset, part in missing)
                failures.append(f"{where}: ran, but did not print what its comments say:\n"
                                f"{said}{text}{shown}")
                continue
            print(f"{where}: ran\n{text}{shown}", end="")
    finally:
        # Only what the blocks name: a file someone else made at the top
        # while the walk ran is not the page's to remove.
        walked = "".join(text for _, kind, _, text in blocks(page) if kind == "walk")
        for p in root.iterdir():
            if p.name not in before and p.is_file() and p.name in walked:
                p.unlink()
    return failures


def main():
    if os.environ.get("MARVOK_SANDBOX") != "1":
        print("the pages install packages: walk them inside tests/install/sandbox.sh, e.g.\n"
              "  unshare --net tests/install/sandbox.sh sh -c 'ip link set lo up && "
              "/usr/bin/python3 tests/docs/walk_docs.py .'", file=sys.stderr)
        return 2
    root = Path(sys.argv[1]).resolve()
    pages = [root / p for p in sys.argv[2:]] or \
        [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    failures = []
    marked = 0
    for page in pages:
        marked += len(blocks(page))
        failures += walk(root, page)
    for failure in failures:
        print(f"FAILED {failure}", file=sys.stderr)
    if marked == 0:
        print("no marked block found: nothing was checked", file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
