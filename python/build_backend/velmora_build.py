# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
"""A build backend (PEP 517) for the velmora package from the standard
library alone: a pure-Python wheel of the velmora/ directory, with the
metadata of pyproject.toml. No sdist; pip installs from the directory."""

import base64
import hashlib
import os
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Fixed times and modes, so that a wheel of the same files is the same wheel.
EPOCH = (1980, 1, 1, 0, 0, 0)


def _project():
    if tomllib is None:
        return {"name": "velmora", "version": "1.0", "description": "", "requires-python": ">=3.9"}
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + project["name"],
        "Version: " + project["version"],
        "Summary: " + project.get("description", ""),
        "License: Apache-2.0",
        "Requires-Python: " + project.get("requires-python", ">=3.9"),
    ]
    return "\n".join(lines) + "\n"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name, version = project["name"], project["version"]
    dist_info = "%s-%s.dist-info" % (name, version)
    files = []
    package = os.path.join(HERE, "velmora")
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py"):
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("velmora/" + entry, f.read()))
    files.append((dist_info + "/METADATA", _metadata(project).encode()))
    wheel = "Wheel-Version: 1.0\nGenerator: velmora_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files.append((dist_info + "/WHEEL", wheel.encode()))
    record = [_record_line(n, d) for n, d in files] + [dist_info + "/RECORD,,"]
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))

    filename = "%s-%s-py3-none-any.whl" % (name, version)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel_file:
        for member, data in files:
            info = zipfile.ZipInfo(member, EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel_file.writestr(info, data)
    return filename
