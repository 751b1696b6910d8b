"""pip install --no-build-isolation .  builds the Python module velmora with the project's CMake
(the extension links the same core as the program) under build-pip/ and installs the package,
with the program velmora beside the extension for the package's sweeps."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# Everything the build makes goes under build-pip/ at the top (the CMake build of the extension
# too, kept there so that the next install builds only what changed), away from the sources and
# from a CMake build folder build/.
BUILD_BASE = os.path.join(ROOT, "build-pip")
os.makedirs(BUILD_BASE, exist_ok=True)


class CMakeBuild(build_ext):
    """Configures the project for this interpreter, builds the extension target (with the program
    beside it) and puts both where setuptools expects the extension."""

    def build_extension(self, ext):
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DVELMORA_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        subprocess.run(["cmake", "--build", build_dir, "--target", "velmora_python", "-j", jobs],
                       check=True)
        built = os.path.join(build_dir, "python", "velmora",
                             os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)
        # The program, which the build put beside the extension and velmora.sweep() runs from
        # there, executable, and its optimiser (velmora -optimize 1), which it runs from its own
        # folder.
        for program in ("velmora", "velmora-optimize"):
            shutil.copy(os.path.join(os.path.dirname(built), program),
                        os.path.join(os.path.dirname(target), program))


setup(
    name="velmora",
    version="1.0",
    description="The velmora cost model's results as pandas tables and numpy arrays",
    packages=["velmora"],
    package_dir={"": "src/python"},
    package_data={"velmora": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("velmora._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy", "pandas"],
    python_requires=">=3.9",
    zip_safe=False,
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
