"""No shipped text gives the old advice on calls from several threads.

The library runs overlapping calls one after another, so calls from several
threads are safe. Texts once said the opposite (calls "must not overlap",
"put the node in one non-reentrant subVI"); a user reading one of them
would build a serialisation the library already does, or distrust the texts
that tell the truth. This reads every text that ships with Marvok: the
README and docs, the Windows zip's README.txt, the Python package (its
docstrings), the header, the examples (the VBA module among them) and the
manual pages made from the programs' --help.

  check_advice.py ROOT MANDIR      exit 1 with FILE:LINE of each old advice
"""

import gzip
import re
import sys
from pathlib import Path

OLD_ADVICE = re.compile(
    r"must\s+(not|never)\s+overlap|non-?\s*reentrant|not\s+thread-?\s*safe"
    r"|(one|single)\s+thread\s+only|only\s+(from\s+)?one\s+thread",
    re.IGNORECASE)
MAN_PAGES = ["marvok-sim.1.gz", "marvok-read.1.gz"]


def shipped(root, mandir):
    """(name, text) of each shipped text."""
    files = [root / "README.md", *sorted((root / "docs").glob("*.md")),
             root / "packaging/windows/README.txt", root / "include/marvok.h",
             *sorted((root / "python/marvok").glob("*.py")),
             *sorted(p for p in (root / "examples").rglob("*") if p.is_file())]
    for path in files:
        yield str(path.relative_to(root)), path.read_text(errors="replace")
    for name in MAN_PAGES:
        page = mandir / name
        if not page.is_file():
            raise SystemExit(f"{page}: no manual page (help2man makes it at build time)")
        # A man page breaks its lines anywhere; the pattern allows for that.
        yield str(page), gzip.decompress(page.read_bytes()).decode(errors="replace")


def main():
    root, mandir = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    found = []
    read = 0
    for name, text in shipped(root, mandir):
        read += 1
        for match in OLD_ADVICE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            found.append(f"{name}:{line}: {match.group(0)!r}")
    for where in found:
        print(f"old advice on threads: {where}", file=sys.stderr)
    print(f"{read} shipped texts read")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
