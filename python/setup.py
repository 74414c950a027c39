"""Builds the compiled module `kelvaris._kelvaris` with the project's CMake.

The module is built from the library's sources in the folder above this one
(the library is compiled into the module, so the installed package needs no
libkelvaris.so at run time), for the interpreter that runs this build.

Environment:
  CMAKE                       the cmake program (default: cmake on the PATH)
  KELVARIS_CMAKE_ARGS         extra arguments for configuring, split like a
                              shell command line (e.g. -DKELVARIS_HARAKA=portable)
  CMAKE_BUILD_PARALLEL_LEVEL  parallel build jobs (default 4)

Every build configures from the arguments it is given, never from what an
earlier build left in the CMake cache: a build folder made with other
arguments or another compiler environment is emptied first, and CMake is
always run with --fresh (so a plain build after one with
KELVARIS_CMAKE_ARGS=-DKELVARIS_HARAKA=portable has the hardware backends
again).
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
PROJECT_ROOT = HERE.parent


def project_version() -> str:
    text = (PROJECT_ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*kelvaris\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError(f"no project version in {PROJECT_ROOT / 'CMakeLists.txt'}")
    return match.group(1)


# What else CMake reads when it configures: the compilers and their flags.
CONFIGURE_ENVIRONMENT = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS",
                         "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE", "PKG_CONFIG_PATH")


def fresh_build_folder(build_dir: Path, configure: "list[str]") -> None:
    """Empties `build_dir` unless it was configured by these arguments in
    this environment, and records them for the next build. (--fresh alone
    would leave object files made with other compilers in place.)"""
    record = build_dir / "kelvaris-configure.json"
    wanted = json.dumps({"configure": configure,
                         "environment": {k: os.environ.get(k) for k in CONFIGURE_ENVIRONMENT}},
                        indent=1)
    try:
        same = record.read_text() == wanted
    except OSError:
        same = False
    if not same and build_dir.exists():
        shutil.rmtree(build_dir)
    build_dir.mkdir(parents=True, exist_ok=True)
    record.write_text(wanted)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        destination = Path(self.get_ext_fullpath(ext.name)).resolve()
        # One CMake tree per interpreter: a tree configured for another
        # Python would build a module that this one cannot load.
        tag = hashlib.sha256(sys.executable.encode()).hexdigest()[:12]
        build_dir = Path(self.build_temp).resolve() / f"cmake-{tag}"
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [
            cmake, "-S", str(PROJECT_ROOT), "-B", str(build_dir),
            f"-DCMAKE_BUILD_TYPE={'Debug' if self.debug else 'Release'}",
            "-DKELVARIS_BUILD_PYTHON=ON",
            "-DKELVARIS_BUILD_TESTS=OFF",
            "-DKELVARIS_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            *shlex.split(os.environ.get("KELVARIS_CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        fresh_build_folder(build_dir, configure)
        subprocess.run([*configure, "--fresh"], check=True)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "_kelvaris", "-j", jobs],
                       check=True)
        built = build_dir / "python" / "kelvaris" / destination.name
        if not built.is_file():
            found = sorted(p.name for p in built.parent.glob("_kelvaris*"))
            raise RuntimeError(f"CMake did not build {built.name} (found: {found or 'nothing'})")
        destination.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(destination))


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("kelvaris._kelvaris")],
    cmdclass={"build_ext": CMakeBuild},
)
