# Installs with Debian's python3-setuptools, offline: pip install ./python
import os

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))

setup(
    name="quorvex",
    version="1.0.1",
    description="Read and write Android backup files through the Quorvex library",
    packages=["quorvex"],
    package_data={"quorvex": ["py.typed"]},
    long_description=open(os.path.join(HERE, "README.md"), encoding="utf-8").read(),
    long_description_content_type="text/markdown",
    python_requires=">=3.8",
)
