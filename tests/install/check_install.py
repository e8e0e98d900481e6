"""What an installed or packaged Marvok holds, and that hosts build and run
against it.

  check_install.py tree --build DIR --work DIR --generator G --cc CC [--cflags F]
      cmake --install into a fresh prefix; builds tests/install (find_package)
      and the C example against it; runs them and the installed tools
      against a simulated instrument and a refusing address
  check_install.py deb --build DIR --work DIR --version V
      cpack -G DEB; the package's files, fields and control files; then,
      through tests/install/sandbox.sh (a throw-away /usr, /etc and /var),
      installs it, uses it as root and removes it: nothing may stay
  check_install.py deb-lifecycle --deb FILE --version V
      that last part, inside the sandbox only
  check_install.py lintian --build DIR --work DIR --version V
      cpack -G DEB; lintian finds no error, and no warning but the ones
      docs/packages.md explains
  check_install.py zip --config FILE --work DIR --version V
      the Windows zip (CPackConfig-windows.cmake): both DLLs, each of its own
      machine type, in folders of their own, with the header and the tools

--cmake and --cpack name the programs to use (default: from PATH).

Every step is bounded in time; the first failure ends the run (exit 1)."""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import loopback  # noqa: E402

HERE = Path(__file__).resolve().parent
STEP_SECONDS = 120


class Failure(Exception):
    pass


def run(argv, env=None, expect_exit=0, timeout=STEP_SECONDS, cwd=None):
    """Runs argv; its stdout when it exits with expect_exit."""
    try:
        done = subprocess.run([str(a) for a in argv], env=env, capture_output=True, cwd=cwd,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise Failure(f"{argv[0]} did not finish within {timeout} s") from None
    if done.returncode != expect_exit:
        raise Failure(f"{' '.join(map(str, argv))}: exit {done.returncode}, expected "
                      f"{expect_exit}\n{done.stdout}{done.stderr}")
    return done.stdout


def expect(condition, message):
    if not condition:
        raise Failure(message)


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


INSTALLED = [
    "lib/libmarvok.so",
    "include/marvok.h",
    "bin/marvok-sim",
    "bin/marvok-read",
    "lib/cmake/marvok/marvok-config.cmake",
    "lib/cmake/marvok/marvok-config-version.cmake",
    "lib/cmake/marvok/marvok-targets.cmake",
    "share/doc/marvok/examples/c/read.c",
    "share/doc/marvok/examples/vba/Marvok.bas",
    "share/doc/marvok/copyright",
    "share/doc/marvok/changelog.gz",
    "share/man/man1/marvok-sim.1.gz",
    "share/man/man1/marvok-read.1.gz",
    "lib/python3/dist-packages/marvok/__init__.py",
]


def check_tree(args):
    work = fresh(Path(args.work))
    prefix = work / "prefix"
    run([args.cmake, "--install", args.build, "--prefix", prefix])
    missing = [p for p in INSTALLED if not (prefix / p).is_file()]
    expect(not missing, f"not installed: {', '.join(missing)}")

    host_build = work / "host"
    run([args.cmake, "-S", HERE, "-B", host_build, "-G", args.generator,
         f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_C_FLAGS={args.cflags}",
         f"-DCMAKE_EXE_LINKER_FLAGS={args.cflags}", f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DMARVOK_EXPECTED_DIR={prefix / 'lib/cmake/marvok'}",
         f"-DMARVOK_EXAMPLES={prefix / 'share/doc/marvok/examples'}"])
    run([args.cmake, "--build", host_build])
    host, read = host_build / "host", host_build / "read"
    library = prefix / "lib/libmarvok.so"

    # The installed tool finds the installed library by the system's search.
    env = dict(os.environ, LD_LIBRARY_PATH=str(prefix / "lib"))
    expect(run([prefix / "bin/marvok-read", "--revision"], env=env).split() == ["103"],
           "installed marvok-read --revision did not print 103")

    with loopback.simulator(prefix / "bin/marvok-sim", "--fpm", "12.5", "--f", "-0.25") as address:
        out = run([host, *loopback.parts(address)])
        expect(out.split("\n") == ["revision 103", "fpm 12.5", "f -0.25", ""],
               f"linked host against the simulator printed:\n{out}")
        out = run([read, address, "0", library])
        expect(out == "FPM 12.5\nF -0.25\n", f"C example against the simulator printed:\n{out}")
        # The installed Python package, from a folder outside the checkout,
        # finds the installed library through the system's search (not for a
        # sanitized library, which loads only after its runtime).
        if "sanitize" not in args.cflags:
            python_env = {k: v for k, v in env.items()
                          if k not in ("MARVOK_LIBRARY", "PYTHONPATH")}
            python_env.update(PYTHONPATH=str(prefix / "lib/python3/dist-packages"),
                              PYTHONDONTWRITEBYTECODE="1")
            out = run([sys.executable, "-c", "import marvok; m = marvok.Marvok(); "
                       f"print(marvok.__version__, m.revision(), m.read({address!r}))"],
                      env=python_env, cwd=work)
            expect(out.startswith(f"{args.version} 103.0 (12.5, -0.25)\n"),
                   f"installed Python package printed:\n{out}")

    with loopback.refusing_address() as address:
        out = run([host, *loopback.parts(address)])
        expect(out.split("\n") == ["revision 103", "fpm 99999", "f 99999", ""],
               f"linked host against a refusing address printed:\n{out}")
        run([read, address, "0", library], expect_exit=3)


DEB_FILES = [
    "./usr/lib/libmarvok.so",
    "./usr/include/marvok.h",
    "./usr/bin/marvok-sim",
    "./usr/bin/marvok-read",
    "./usr/lib/cmake/marvok/marvok-config.cmake",
    "./usr/lib/cmake/marvok/marvok-config-version.cmake",
    "./usr/lib/cmake/marvok/marvok-targets.cmake",
    "./usr/share/doc/marvok/copyright",
    "./usr/share/doc/marvok/changelog.gz",
    "./usr/share/man/man1/marvok-sim.1.gz",
    "./usr/share/man/man1/marvok-read.1.gz",
    "./usr/lib/python3/dist-packages/marvok/__init__.py",
]

# The warnings lintian may still give, each explained in docs/packages.md;
# any other warning or any error fails the check.
LINTIAN_EXPLAINED = {
    "package-name-doesnt-match-sonames",
    "shared-library-lacks-version",
}


def build_deb(args, work):
    run([args.cpack, "-G", "DEB", "--config", Path(args.build) / "CPackConfig.cmake", "-B", work])
    debs = list(work.glob("*.deb"))
    expect(len(debs) == 1, f"expected one .deb in {work}, found {debs}")
    return debs[0]


def check_deb(args):
    work = fresh(Path(args.work))
    deb = build_deb(args, work)
    listed = {line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).splitlines()
              if line.split() and line.split()[-1].startswith("./")}
    missing = [f for f in DEB_FILES if f not in listed]
    expect(not missing, f"{deb.name} lacks {', '.join(missing)}")
    # The pytest plugin is for host developers' own tests: it belongs.
    strays = [f for f in listed if ("test" in f or "bench" in f) and not f.endswith("/marvok/pytest_plugin.py")]
    expect(not strays, f"{deb.name} holds test programs: {', '.join(strays)}")

    def field(name):
        return run(["dpkg-deb", "-f", deb, name]).strip()

    expect(field("Package") == "marvok", f"Package: {field('Package')}")
    expect(field("Version") == args.version, f"Version: {field('Version')}")
    # Found by dpkg-shlibdeps from what the programs link: at least the C
    # library and, for the C++ programs, libstdc++.
    depends = field("Depends")
    expect("libc6" in depends and "libstdc++6" in depends, f"Depends: {depends!r}")

    # ldconfig runs from dpkg's trigger, not from maintainer scripts; the
    # one script, prerm, takes Python's byte-code along.
    control = fresh(work / "control")
    run(["dpkg-deb", "-e", deb, control])
    scripts = sorted(p.name for p in control.iterdir()
                     if p.name in ("preinst", "postinst", "prerm", "postrm"))
    expect(scripts == ["prerm"], f"{deb.name} has maintainer scripts {scripts}, not prerm alone")
    prerm = (control / "prerm").read_text()
    expect("rm -rf '/usr/lib/python3/dist-packages/marvok/__pycache__'" in prerm
           and os.access(control / "prerm", os.X_OK), f"prerm:\n{prerm}")
    triggers = (control / "triggers").read_text() if (control / "triggers").is_file() else ""
    expect(triggers.split() == ["activate-noawait", "ldconfig"], f"triggers: {triggers!r}")

    # The changelog's newest entry is this version, and the manual pages are
    # those of the programs packaged.
    files = fresh(work / "files")
    run(["dpkg-deb", "-x", deb, files])
    changelog = gzip.decompress((files / "usr/share/doc/marvok/changelog.gz").read_bytes()).decode()
    expect(changelog.startswith(f"marvok ({args.version})"),
           f"changelog.gz starts {changelog.splitlines()[0]!r}")
    for program in ("marvok-sim", "marvok-read"):
        page = gzip.decompress((files / f"usr/share/man/man1/{program}.1.gz").read_bytes()).decode()
        expect(f".TH {program.upper()} " in page and r"\-\-help" in page,
               f"{program}.1 is not the program's manual page:\n{page[:300]}")

    # Installed, used and removed as a user would, where that changes
    # nothing of this machine.
    out = run([HERE / "sandbox.sh", sys.executable, __file__, "deb-lifecycle",
               "--deb", deb.resolve(), "--version", args.version, "--preload", args.preload])
    expect("install check deb-lifecycle: passed" in out, f"the lifecycle check said:\n{out}")


# What the package leaves nowhere once removed.
DEB_FOLDERS = [
    "/usr/lib/python3/dist-packages/marvok",
    "/usr/lib/cmake/marvok",
    "/usr/share/doc/marvok",
]


def check_deb_lifecycle(args):
    expect(os.environ.get("MARVOK_SANDBOX") == "1",
           "deb-lifecycle installs into the system: run it through tests/install/sandbox.sh")
    expect(not any(Path(f).exists() for f in DEB_FOLDERS),
           f"marvok is installed already: {[f for f in DEB_FOLDERS if Path(f).exists()]}")
    installed = run(["dpkg", "-i", args.deb])
    expect("warning" not in installed, f"dpkg -i warned:\n{installed}")
    expect(run(["marvok-read", "--revision"]).split() == ["103"],
           "marvok-read on PATH did not print 103")
    expect("libmarvok.so" in run(["ldconfig", "-p"]), "the ldconfig trigger did not run")
    # Root's import writes byte-code beside the modules, as it does for any
    # user of Debian's python3 who is root; the library is found by the
    # system's search, which the ldconfig trigger has updated.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH", "MARVOK_LIBRARY",
                        "LD_LIBRARY_PATH", "PYTHONPYCACHEPREFIX")}
    # A sanitized library loads only after its sanitizer's runtime.
    if args.preload:
        env.update(LD_PRELOAD=args.preload, ASAN_OPTIONS="detect_leaks=0")
    out = run(["/usr/bin/python3", "-c", "import marvok, marvok.simulator, marvok.pytest_plugin; "
               "print(marvok.__version__, marvok.Marvok().revision())"], env=env, cwd="/")
    expect(out == f"{args.version} 103.0\n", f"import marvok as root printed:\n{out}")
    cache = Path(DEB_FOLDERS[0]) / "__pycache__"
    expect(cache.is_dir() and any(cache.iterdir()),
           f"{cache}: no byte-code written, so its removal is not shown")

    done = subprocess.run(["dpkg", "-r", "marvok"], capture_output=True, text=True,
                          timeout=STEP_SECONDS, stdin=subprocess.DEVNULL)
    said = done.stdout + done.stderr
    expect(done.returncode == 0 and "warning" not in said, f"dpkg -r marvok:\n{said}")
    left = [f for f in DEB_FOLDERS if Path(f).exists()]
    expect(not left, f"left behind after dpkg -r: {left}")
    expect("libmarvok.so" not in run(["ldconfig", "-p"]), "ldconfig still lists libmarvok.so")


def check_lintian(args):
    work = fresh(Path(args.work))
    deb = build_deb(args, work)
    done = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], capture_output=True,
                          text=True, timeout=STEP_SECONDS, stdin=subprocess.DEVNULL)
    tags = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
    unexplained = [line for line in tags
                   if line.startswith("E: ") or line.split()[2] not in LINTIAN_EXPLAINED]
    expect(not unexplained, "lintian:\n" + "\n".join(unexplained))
    expect(done.returncode == 0, f"lintian exit {done.returncode}:\n{done.stdout}{done.stderr}")


PE_MACHINES = {"x86_64": 0x8664, "i686": 0x14C}


def pe_machine(data):
    """The machine field of a PE image's COFF header."""
    expect(data[:2] == b"MZ", "not a PE image")
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    expect(data[offset:offset + 4] == b"PE\0\0", "no PE signature")
    return struct.unpack_from("<H", data, offset + 4)[0]


def windows_builds(config):
    """{arch: build tree} from the zip's CPack configuration."""
    text = Path(config).read_text()
    builds = dict(re.findall(r'"([^";]+);marvok;ALL;/(x86_64|i686)"', text))
    return {arch: build for build, arch in builds.items()}


def check_zip(args):
    builds = windows_builds(args.config)
    expect(set(builds) == set(PE_MACHINES), f"{args.config} names builds {builds}")
    work = fresh(Path(args.work))
    run([args.cpack, "--config", args.config, "-B", work])
    zips = list(work.glob("*.zip"))
    expect(len(zips) == 1, f"expected one .zip in {work}, found {zips}")
    top = f"marvok-{args.version}-windows"
    expect(zips[0].name == top + ".zip", f"zip named {zips[0].name}")
    with zipfile.ZipFile(zips[0]) as archive:
        names = set(archive.namelist())
        # What an Excel or LabVIEW user opens first sits at the top: the
        # README that says which folder is theirs, and the VBA module.
        top_files = ["README.txt", "LICENSE.txt", "Marvok.bas"]
        missing = [f for f in top_files if f"{top}/{f}" not in names]
        expect(not missing, f"the zip's top lacks {', '.join(missing)}")
        readme = archive.read(f"{top}/README.txt").decode()
        expect("\r\n" in readme and args.version in readme,
               "README.txt is not the configured one in Windows line endings")
        for needle in ("i686\\bin\\Marvok.dll", "x86_64\\bin\\Marvok.dll", "32-bit Office",
                       "64-bit Office", "LabVIEW", "Marvok.bas", "marvok-sim.exe",
                       "marvok-read.exe --diagnose"):
            expect(needle in readme, f"README.txt does not mention {needle}")
        expect(archive.read(f"{top}/Marvok.bas") ==
               (HERE.parent.parent / "examples/vba/Marvok.bas").read_bytes(),
               "Marvok.bas at the top is not examples/vba/Marvok.bas")
        # Every text a Windows user opens in Windows' line endings, the
        # licence in each folder as at the top.
        for name in [f"{top}/README.txt", f"{top}/LICENSE.txt",
                     *(f"{top}/{arch}/LICENSE.txt" for arch in builds)]:
            text = archive.read(name)
            expect(text.count(b"\n") == text.count(b"\r\n") > 0,
                   f"{name} does not have Windows line endings throughout")
        for arch, build in builds.items():
            wanted = ["bin/Marvok.dll", "bin/marvok-read.exe", "include/marvok.h",
                      "lib/cmake/marvok/marvok-config.cmake", "python/marvok/__init__.py",
                      "python/marvok/Marvok.dll", "LICENSE.txt"]
            # The simulator comes along once a Windows build makes it.
            if (Path(build) / "bin/marvok-sim.exe").is_file():
                wanted.append("bin/marvok-sim.exe")
            missing = [w for w in wanted if f"{top}/{arch}/{w}" not in names]
            expect(not missing, f"{arch} folder of the zip lacks {', '.join(missing)}")
            for program in ("bin/Marvok.dll", "bin/marvok-read.exe", "python/marvok/Marvok.dll"):
                machine = pe_machine(archive.read(f"{top}/{arch}/{program}"))
                expect(machine == PE_MACHINES[arch],
                       f"{arch}/bin/{program} is for machine {machine:#x}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="check", required=True)
    tree = sub.add_parser("tree")
    tree.add_argument("--build", required=True)
    tree.add_argument("--work", required=True)
    tree.add_argument("--generator", required=True)
    tree.add_argument("--cc", required=True)
    tree.add_argument("--cflags", default="")
    tree.add_argument("--version", required=True)
    deb = sub.add_parser("deb")
    lint = sub.add_parser("lintian")
    for command in (deb, lint):
        command.add_argument("--build", required=True)
        command.add_argument("--work", required=True)
        command.add_argument("--version", required=True)
    lifecycle = sub.add_parser("deb-lifecycle")
    lifecycle.add_argument("--deb", required=True)
    lifecycle.add_argument("--version", required=True)
    for command in (deb, lifecycle):
        command.add_argument("--preload", default="",
                             help="the sanitizer runtime a sanitized library needs loaded first")
    archive = sub.add_parser("zip")
    archive.add_argument("--config", required=True)
    archive.add_argument("--work", required=True)
    archive.add_argument("--version", required=True)
    for command in (tree, deb, lint, lifecycle, archive):
        command.add_argument("--cmake", default="cmake")
        command.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    try:
        {"tree": check_tree, "deb": check_deb, "deb-lifecycle": check_deb_lifecycle,
         "lintian": check_lintian, "zip": check_zip}[args.check](args)
    except (Failure, RuntimeError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"install check {args.check}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
