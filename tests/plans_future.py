"""Classes whose annotations are strings (`from __future__ import
annotations`), for tests/test_plans.py: every name is resolved from this
module, and 3.11's TypedDict misses a qualifier written inside one."""

from __future__ import annotations

import dataclasses
from typing import Annotated, NotRequired, Optional, Required, TypedDict

from annotated_types import Ge


class Totals(TypedDict):
    count: Annotated[int, Ge(0)]
    note: NotRequired[str]


class Partial(TypedDict, total=False):
    id: Required[int]
    tag: str


@dataclasses.dataclass
class Tree:
    label: str
    children: tuple[Tree, ...] = ()
    parent: Optional[Tree] = None
