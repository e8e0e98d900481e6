"""The Python package as a user installs it: built offline with Debian's
setuptools and wheel (no build isolation, no index), as a wheel that carries
the native library and is tagged for this platform, and installed with pip
into a fresh environment where it finds its own copy of the library.

The sources are copied first, so that the build writes nothing into the
checkout and tests can run side by side."""

import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("MARVOK_SOURCE") or Path(__file__).resolve().parents[2])
NAME = "libmarvok.so"
STEP_SECONDS = 120

CHECK = """
import marvok, sys
m = marvok.Marvok()
print(marvok.__version__, m.revision(), m.path)
"""


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=STEP_SECONDS, stdin=subprocess.DEVNULL, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, argv))}:\n{done.stdout}{done.stderr}"
    return done.stdout


def clean_env(**extra):
    # Nothing that would point the package at a library: it must find its own.
    env = {k: v for k, v in os.environ.items()
           if k not in ("MARVOK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


@pytest.fixture
def sources(tmp_path):
    tree = tmp_path / "src"
    tree.mkdir()
    for name in ("pyproject.toml", "setup.py", "LICENSE", "README.md"):
        shutil.copy(SOURCE / name, tree / name)
    shutil.copytree(SOURCE / "python", tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", NAME))
    return tree


def digest(data):
    return hashlib.sha256(data).hexdigest()


def venv(path):
    # Debian's setuptools and wheel come from the system's site-packages.
    run([sys.executable, "-m", "venv", "--system-site-packages", path])
    return path / "bin" / "python"


def test_build_gives_a_platform_wheel_with_the_library(sources, library_path, tmp_path,
                                                       project_version):
    # python3 -m build --no-isolation: an sdist, then a wheel built from it.
    dist = tmp_path / "dist"
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", dist, sources],
        env=clean_env(MARVOK_LIBRARY=library_path))
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheels[0].name == f"marvok-{project_version}-py3-none-{platform}.whl"
    with zipfile.ZipFile(wheels[0]) as wheel:
        assert digest(wheel.read(f"marvok/{NAME}")) == digest(Path(library_path).read_bytes())
        assert "Root-Is-Purelib: false" in wheel.read(
            f"marvok-{project_version}.dist-info/WHEEL").decode()

    # Installed into a fresh environment, it loads the copy inside itself.
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-deps", wheels[0]], env=clean_env())
    out = run([python, "-c", CHECK], env=clean_env(), cwd=tmp_path).split()
    assert out[:2] == [project_version, "103.0"]
    assert out[2].startswith(str(tmp_path / "venv")) and out[2].endswith(f"marvok/{NAME}")


def test_pip_installs_the_sources_offline(sources, library_path, tmp_path, project_version):
    # pip install --no-build-isolation . from the sources, nothing downloaded.
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", sources],
        env=clean_env(MARVOK_LIBRARY=library_path))
    out = run([python, "-c", CHECK], env=clean_env(), cwd=tmp_path).split()
    assert out[:2] == [project_version, "103.0"]
    assert out[2].endswith(f"marvok/{NAME}")


def test_build_without_the_library_says_how_to_get_it(sources, tmp_path):
    # No library named and none built: the build stops and says so, rather
    # than making a wheel that installs and fails at its first call.
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                           "--outdir", tmp_path / "dist", sources],
                          env=clean_env(), capture_output=True, text=True, timeout=STEP_SECONDS)
    assert done.returncode != 0
    assert f"the native library {NAME} was not found" in done.stdout + done.stderr
    assert "MARVOK_LIBRARY" in done.stdout + done.stderr
    assert not list((tmp_path).glob("dist/*.whl"))
