"""Running the installed `tavrel` command as a user's shell would, for the command-line tests."""

import os
import pathlib
import subprocess
import sysconfig

import pytest

from tavrel import datapoint

# The console script pip installed beside the interpreter running the tests.
TAVREL = pathlib.Path(sysconfig.get_path("scripts")) / "tavrel"


def clean_environment(**extra: str) -> dict[str, str]:
    """The test process's environment without the TAVREL_* defaults of whoever runs it."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
    environment.update(extra)
    return environment


def tavrel(*arguments: str, env: dict[str, str] | None = None, timeout: float = 60,
           stdin: str | None = "") -> subprocess.CompletedProcess:
    """`tavrel ARGUMENTS` with its exit code, stdout and stderr as text; stdin is not a terminal."""
    if not TAVREL.exists():
        pytest.fail(f"the tavrel command is not installed at {TAVREL} (pip install .)")
    return subprocess.run([str(TAVREL), *arguments], capture_output=True, text=True,
                          input=stdin, env=clean_environment() if env is None else env,
                          timeout=timeout)


def one_line_error(result: subprocess.CompletedProcess) -> str:
    """The single stderr line of a failed command, which must not be a traceback."""
    assert "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


def with_unit(dpt: str, number: str) -> str:
    """A number as the command shows it to people: with the row's unit where it has one."""
    unit = datapoint(dpt).unit
    return f"{number} {unit}" if unit else number
