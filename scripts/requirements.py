#!/usr/bin/env python3
"""Print the requirements that pyproject.toml lists under the given sections,
one a line, for `pip install -r`.

Sections: `build-system`, `extra:NAME` (an optional-dependency extra),
`group:NAME` (a dependency group, with its include-group entries resolved).
Reading pyproject.toml keeps it the one list of what the Makefile installs.
"""

import sys
import tomllib
from pathlib import Path


def group(groups: dict, name: str, seen: tuple[str, ...] = ()) -> list[str]:
    if name in seen:
        raise SystemExit(f"dependency group {name!r} includes itself")
    out: list[str] = []
    for item in groups[name]:
        if isinstance(item, dict):
            out += group(groups, item["include-group"], seen + (name,))
        else:
            out.append(item)
    return out


def main(sections: list[str]) -> None:
    data = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
    for section in sections:
        kind, _, name = section.partition(":")
        try:
            if kind == "build-system" and not name:
                reqs = data["build-system"]["requires"]
            elif kind == "extra":
                reqs = data["project"]["optional-dependencies"][name]
            elif kind == "group":
                reqs = group(data["dependency-groups"], name)
            else:
                raise SystemExit(f"unknown section {section!r}")
        except KeyError:
            raise SystemExit(f"pyproject.toml has no {section!r}") from None
        print("\n".join(reqs))


if __name__ == "__main__":
    main(sys.argv[1:])
