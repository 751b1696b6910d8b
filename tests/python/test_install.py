"""The package installs with one command, by cmake --install or by pip from the sources, and the
installed module gives the tables of the one in the build tree."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

import velmora
from conftest import SHARED, SOURCE_DIR

# Run by the installed module in a fresh interpreter: where it lives, its flows table and a
# sweep's table (the sweep runs the program installed beside the extension).
PROBE = ("import sys, velmora; flows = sys.stdin.read(); r = velmora.run(flows, C=2, cs=1, r=2); "
         "s = velmora.sweep([{'C': 1}, {'C': 3}], flows, cs=1, r=2, j=2); "
         "print(velmora.__file__); print(r.flows.to_csv(index=False, float_format='%r'), end=''); "
         "print(s.to_csv(index=False, float_format='%r'), end='')")


def installed_tables(site):
    env = dict(os.environ, PYTHONPATH=site)
    p = subprocess.run([sys.executable, "-c", PROBE], input=SHARED.encode(), env=env,
                       stdout=subprocess.PIPE, check=True, cwd=site)
    where, _, table = p.stdout.decode().partition("\n")
    return where, table


def tree(root):
    """Every file and folder under root, as sorted paths relative to it."""
    paths = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            paths.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(paths)


def expected_table():
    return (velmora.run(SHARED, C=2, cs=1, r=2).flows.to_csv(index=False, float_format="%r") +
            velmora.sweep([{"C": 1}, {"C": 3}], SHARED, cs=1, r=2).to_csv(index=False,
                                                                           float_format="%r"))


def assert_package_files(package):
    # The program velmora is installed beside the extension with its optimiser, executable (pip
    # also leaves the compiled __pycache__).
    assert sorted(set(os.listdir(package)) - {"__pycache__"}) == sorted(
        ["__init__.py", "__init__.pyi", "gsa.py", "optimize.py", "py.typed", "velmora",
         "velmora-optimize", os.path.basename(velmora._core.__file__)])
    assert os.access(os.path.join(package, "velmora"), os.X_OK)
    assert os.access(os.path.join(package, "velmora-optimize"), os.X_OK)


def test_cmake_install(tmp_path):
    build = os.environ.get("VELMORA_BUILD_DIR")
    if not build:
        pytest.skip("VELMORA_BUILD_DIR not set (the tests run from CTest)")
    env = dict(os.environ, DESTDIR=str(tmp_path))
    subprocess.run(["cmake", "--install", build, "--component", "python"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    inits = glob.glob(str(tmp_path / "**" / "velmora" / "__init__.py"), recursive=True)
    assert len(inits) == 1
    package = os.path.dirname(inits[0])
    assert_package_files(package)
    where, table = installed_tables(os.path.dirname(package))
    assert where == inits[0]
    assert table == expected_table()


def test_pip_install_from_the_sources(tmp_path):
    pytest.importorskip("pip")
    # A copy of what the build needs, so that the build leaves nothing in the working tree.
    sources = tmp_path / "sources"
    sources.mkdir()
    for name in ("CMakeLists.txt", "setup.py"):
        shutil.copy(os.path.join(SOURCE_DIR, name), sources / name)
    shutil.copytree(os.path.join(SOURCE_DIR, "src"), sources / "src")
    # The script that records the build's version (a copy of the sources is no git checkout).
    shutil.copytree(os.path.join(SOURCE_DIR, "cmake"), sources / "cmake")
    # A CMake build folder of its own, as a developer has one beside the sources.
    (sources / "build").mkdir()
    (sources / "build" / "CMakeCache.txt").write_text("")
    before = tree(sources)
    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                    "--no-index", "--target", str(site), "."], cwd=sources, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # What pip's build made is all under build-pip/, which .gitignore covers: the sources and
    # the CMake build folder are as they were.
    assert [p for p in tree(sources) if p.split("/")[0] != "build-pip"] == before
    assert os.path.isdir(sources / "build-pip" / "velmora.egg-info")
    assert_package_files(str(site / "velmora"))
    where, table = installed_tables(str(site))
    assert where == str(site / "velmora" / "__init__.py")
    assert table == expected_table()
