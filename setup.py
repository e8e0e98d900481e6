"""The wheel carries the native library of the platform it is built on, so
it is tagged for that platform (py3-none-linux_x86_64, ...) rather than as
pure Python. Everything else is in pyproject.toml.

The library comes from, in order: MARVOK_LIBRARY; a copy already inside
python/marvok (as in an sdist made here); build/linux/bin of this checkout.
Without one the build stops and says so: a wheel without its library would
install and then fail at the first call."""

import os
import shutil
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist needs no wheel
    bdist_wheel = None

HERE = Path(__file__).resolve().parent
NAME = "Marvok.dll" if sys.platform == "win32" else "libmarvok.so"


def native_library():
    named = os.environ.get("MARVOK_LIBRARY")
    places = [Path(named)] if named else []
    places += [HERE / "python" / "marvok" / NAME, HERE / "build" / "linux" / "bin" / NAME]
    for place in places:
        if place.is_file():
            return place
    sys.exit(f"marvok: the native library {NAME} was not found (tried "
             + ", ".join(map(str, places))
             + "); build it first (cmake --preset linux && cmake --build --preset linux) "
             "or set MARVOK_LIBRARY to its path")


class BuildPy(build_py):
    def run(self):
        super().run()
        library = native_library()
        target = Path(self.build_lib) / "marvok" / NAME
        if library.resolve() != target.resolve():
            shutil.copy2(library, target)


class Sdist(sdist):
    # The sdist is built from this checkout and turned into a wheel elsewhere
    # (python3 -m build), so it takes the library along.
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        target = Path(base_dir) / "python" / "marvok" / NAME
        if not target.exists():
            shutil.copy2(native_library(), target)


class NativeDistribution(Distribution):
    # Installs into platlib and builds in a platform's build folder, as for
    # an extension module.
    def has_ext_modules(self):
        return True


commands = {"build_py": BuildPy, "sdist": Sdist}

if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            # ctypes loads the library: any Python 3, no ABI of its own.
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands, distclass=NativeDistribution)
