"""What the benchmark scripts share."""

import pathlib
import sys


def data_dir():
    """The shared bench-data folder: beside the repository, or the workplace copy."""
    repo = pathlib.Path(__file__).resolve().parent.parent
    for candidate in (repo.parent / "shared" / "bench-data", pathlib.Path("/work/shared/bench-data")):
        if candidate.is_dir():
            return candidate
    sys.exit("bench-data not found next to the repository or in /work/shared")
