"""Build of the compiled half (notification queues, buffer helpers).

When the environment variable TAVRIN_BUNDLE_LIBRARY names a built libtavrin.so.0, it is copied
into the package, which then finds it before any other.
"""
import os
import shutil

from setuptools import Extension, setup
from setuptools.command.build_py import build_py


class BuildPy(build_py):
    def run(self):
        super().run()
        bundle = os.environ.get("TAVRIN_BUNDLE_LIBRARY")
        if bundle:
            if not os.path.isfile(bundle):
                raise SystemExit(f"TAVRIN_BUNDLE_LIBRARY={bundle!r} is not a file (give an absolute path)")
            target = os.path.join(self.build_lib, "tavrin", "lib")
            os.makedirs(target, exist_ok=True)
            shutil.copy2(bundle, os.path.join(target, "libtavrin.so.0"))


setup(
    ext_modules=[
        Extension(
            "tavrin._native",
            sources=["src/tavrin/_native.c"],
            extra_compile_args=["-std=c11", "-Wall", "-Wextra", "-Werror", "-D_GNU_SOURCE"],
        )
    ],
    cmdclass={"build_py": BuildPy},
)
