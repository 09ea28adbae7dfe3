"""The README's Python examples run and print what the README shows. The
blocks form one session, as a reader would type them: each sees the names
that the blocks before it defined."""

import doctest
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks():
    text = README.read_text(encoding="utf-8")
    return [(m.group(1), text.count("\n", 0, m.start()) + 1) for m in BLOCK.finditer(text)]


def run(source, line, globs):
    test = doctest.DocTestParser().get_doctest(source, globs, f"README.md:{line}", str(README), line)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append, clear_globs=False)
    globs.update(test.globs)  # the test ran on its own copy
    return test, runner, "".join(report)


@pytest.mark.parametrize("index", [pytest.param(i, id=f"README.md:{line}") for i, (_, line) in enumerate(blocks())])
def test_readme_example(index):
    found = blocks()
    globs = {}
    for source, line in found[:index]:
        run(source, line, globs)
    test, runner, report = run(*found[index], globs)
    # A python block without prompts would check nothing.
    assert test.examples, f"the python block at {test.name} has no >>> examples"
    assert runner.failures == 0, report
