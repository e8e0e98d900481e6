"""The docs walker's own rules, on small blocks: which comments it takes
for expected output, which curl calls it refuses, and how output is
matched. Without them the walker could check nothing and still pass.

  walk_rules_test.py      exit 1 with the cases that failed
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import walk_docs  # noqa: E402

# (block, expected parts): what each comment form asks the output to show.
EXPECTED = [
    # A trailing comment is what its command prints.
    ("marvok-read 127.0.0.6   # FPM 12.5\n", ["FPM 12.5"]),
    # " / " stands for several lines; a lower-case note after ", " is prose.
    ("./read 127.0.0.4   # FPM 12.5 / F 50\n", ["FPM 12.5", "F 50"]),
    ("marvok-read --revision   # 103, touches no network\n", ["103"]),
    # A comma inside a value is not a note.
    ("python3 -c 'print((12.5, 50.0))'   # (12.5, 50.0)\n", ["(12.5, 50.0)"]),
    # A comment line right after a command is its output; one after a blank
    # line or at the top is not.
    ("! curl -sS --fail-with-body URL\n# {\"error\":\"x\"}\n", ['{"error":"x"}']),
    ("# a heading\ntrue\n\n# another\n", []),
    # Output sent to a file is not checked, nor a file written from a
    # here-document; a script fed to a program is.
    ("marvok-read A --csv > plant.csv   # 3: .12 gave no connection\n", []),
    ("cat > t.py <<'EOF'\nx = 1   # a note in the file\nEOF\n", []),
    ("python3 - <<'EOF'\nprint(12.5)   # 12.5\n# a note\nEOF\n", ["12.5"]),
    # A '#' inside quotes starts no comment.
    ("printf '# boiler\\n10.0.0.1  # east\\n' > p.txt\n", []),
    ("echo \"a # b\"\n", []),
]

# (line, refused): curl must fail on an HTTP error or have its status checked.
CURL = [
    ("curl -s -X PATCH -d '{}' URL", True),
    ("curl -fsS -X PATCH -d '{}' URL", False),
    ("! curl -sS --fail-with-body URL", False),
    ("curl --fail URL", False),
    ("test \"$(curl -s -o /dev/null -w '%{http_code}' URL)\" = 401", False),
    ("timeout 10 sh -c 'until curl -fs URL > /dev/null; do sleep 0.1; done'", False),
    ("timeout 10 sh -c 'until curl -s URL > /dev/null; do sleep 0.1; done'", True),
    # Another command's -f after a pipe is not curl's.
    ("curl -s URL | grep -f pattern", True),
]

# (block, output, missing): each part must end a line, in the written order.
MATCH = [
    ("a   # FPM 12.5\n", "{\"fpm\":12.5}FPM 12.5\n", []),
    ("a   # FPM 12.5\n", "FPM 350\n", ["FPM 12.5"]),
    ("a   # FPM 12.5 / F 50\n", "F 50\nFPM 12.5\n", ["F 50"]),
    ("a   # 12.5\n", "12.55\n", ["12.5"]),
]


def main():
    failed = []
    for block, want in EXPECTED:
        got = [part for _, part in walk_docs.expected_output(block)]
        if got != want:
            failed.append(f"expected_output({block!r}) = {got}, not {want}")
    for line, refused in CURL:
        got = bool(walk_docs.unchecked_curl(line))
        if got != refused:
            failed.append(f"curl {'accepted' if refused else 'refused'}: {line}")
    for block, output, want in MATCH:
        got = [part for _, part in walk_docs.missing_output(block, output)]
        if got != want:
            failed.append(f"missing_output({block!r}, {output!r}) = {got}, not {want}")
    for failure in failed:
        print(f"FAILED {failure}", file=sys.stderr)
    print(f"{len(EXPECTED) + len(CURL) + len(MATCH)} cases, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
