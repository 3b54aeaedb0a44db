"""The shared sample ETS projects: where they are and their passwords. Tests read them in place
and skip, saying why, when the folder is absent."""

from __future__ import annotations

import os
import pathlib

import pytest

FOLDER = pathlib.Path(os.environ.get("TAVREL_ETS_SAMPLES", "/work/shared/data/ets-projects"))

# name (file without .knxproj) -> password, None for an unprotected project
SAMPLES: dict[str, str | None] = {
    "ets6_free": None,
    "ets6_two_level": None,
    "testprojekt-ets6-functions": None,
    "testprojekt-ets6": "test",
    "xknx_test_project_no_password": None,
    "test_project-ets4-no_password": None,
    "test_project-ets4": "test",
}
PROTECTED = [name for name, password in SAMPLES.items() if password is not None]


def sample(name: str) -> pathlib.Path:
    """The sample's path; skips the calling test when it is not there."""
    path = FOLDER / f"{name}.knxproj"
    if not path.is_file():
        pytest.skip(f"sample ETS project {path} is absent (set TAVREL_ETS_SAMPLES to its folder)")
    return path
