"""Runs the commands the README and the docs pages show, as a reader would
type them, from the top of the checkout after the README's own build.

A page opts a fenced block in with a line of its own just above it:

    <!-- walk -->            the block (sh or bash) is run with bash -e;
                             each page's blocks in order, each bounded
    <!-- file: PATH -->      the block must be PATH of the checkout, verbatim

Run inside a private network namespace (CTest does that): the commands serve
and read on loopback port 502. Every block runs in a session of its own,
which is killed when the block ends, so a simulator a block leaves running
goes with it. Files a block writes at the top of the checkout are removed
after the page.

  walk_docs.py ROOT [PAGE...]      (default: README.md and docs/*.md)
"""

import os
import re
import signal
import subprocess
import sys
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


def run_block(root, text):
    """(exit status or None when it ran out of time, output)."""
    process = subprocess.Popen(["bash", "-e", "-c", text], cwd=root, start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    status = None
    try:
        output, _ = process.communicate(timeout=BLOCK_SECONDS)
        status = process.returncode
    except subprocess.TimeoutExpired:
        output = None
    finally:
        # Whatever the block started in the background goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if output is None:
        output, _ = process.communicate(timeout=10)
    return status, output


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
            status, output = run_block(root, text)
            shown = "".join(f"    {out}\n" for out in output.splitlines())
            if status == 0:
                print(f"{where}: ran\n{text}{shown}", end="")
            else:
                how = f"exit {status}" if status is not None else f"over {BLOCK_SECONDS} s"
                failures.append(f"{where}: {how}\n{text}{shown}")
    finally:
        for p in root.iterdir():
            if p.name not in before and p.is_file():
                p.unlink()
    return failures


def main():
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
