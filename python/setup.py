# Installs with Debian's python3-setuptools, offline: pip install ./python
from setuptools import setup

setup(
    name="quorvex",
    version="1.0.1",
    description="Read and write Android backup files through the Quorvex library",
    packages=["quorvex"],
    package_data={"quorvex": ["py.typed"]},
    python_requires=">=3.8",
)
