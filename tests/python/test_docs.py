"""The user documentation stays true: every Python block of README.md and
docs/*.md runs, and the settings reference covers the constructor."""
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import json

import numpy as np
import pytest

import korvane

ROOT = Path(__file__).resolve().parents[2]
DOC_FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^( *)```(\w*)\s*$")


def python_blocks(path):
    """(first line number, code) of each ```python block, indentation removed."""
    blocks, code, indent, start, lang = [], None, 0, 0, None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if code is None:
            if fence:
                code, indent, start, lang = [], len(fence.group(1)), number + 1, fence.group(2)
        elif fence and len(fence.group(1)) <= indent and not fence.group(2):
            if lang == "python":
                blocks.append((start, "\n".join(code) + "\n"))
            code = None
        else:
            code.append(line[indent:] if not line[:indent].strip() else line.lstrip())
    assert code is None, f"{path.name}: unclosed code block from line {start - 1}"
    return blocks


CASES = [(path, line, code) for path in DOC_FILES for line, code in python_blocks(path)]


@pytest.mark.parametrize("path,line,code", CASES,
                         ids=[f"{p.relative_to(ROOT)}:{n}" for p, n, _ in CASES])
def test_doc_block_runs(path, line, code, tmp_path):
    # A fresh interpreter per block, as a reader would run it, in an empty
    # directory so that files it writes go nowhere near the checkout.
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=os.environ.copy(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (
        f"{path.name}:{line} failed with exit code {done.returncode}\n{done.stderr[-3000:]}")


def test_every_document_has_runnable_blocks():
    # The README's Quick start and the internal-settings example must be
    # found; a fence the parser misreads would silently drop them.
    files = {p.name for p, _, _ in CASES}
    assert {"README.md", "parameters.md"} <= files


def test_block_parser_handles_indented_and_other_languages(tmp_path):
    doc = tmp_path / "x.md"
    doc.write_text("text\n```sh\necho no\n```\n- item:\n\n  ```python\n  a = 1\n  if a:\n      b = 2\n  ```\n"
                   "```python\nprint(3)\n```\n", encoding="utf-8")
    assert python_blocks(doc) == [(8, "a = 1\nif a:\n    b = 2\n"), (13, "print(3)\n")]


def constructor_defaults():
    """Setting name -> default, from the class's signature."""
    return {name: p.default for name, p in inspect.signature(korvane.KorvaneModel).parameters.items()}


def model_file_fields(tmp_path):
    model = korvane.KorvaneModel()
    model.fit(np.array([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]]), np.array([0.0, 1.0, 0.5]), 1)
    path = str(tmp_path / "m.json")
    model.save_model(path)
    with open(path, encoding="utf-8") as f:
        return json.load(f)["model"]


def test_parameter_reference_lists_every_setting_with_its_default(tmp_path):
    text = (ROOT / "docs" / "parameters.md").read_text(encoding="utf-8")
    rows = dict(re.findall(r"^\| `(\w+)` \| `([^`]*)` \|", text, re.M))
    defaults = constructor_defaults()
    assert "learning_rate" in defaults and "jit_ltso_enabled" in defaults
    missing = sorted(set(defaults) - set(rows))
    assert not missing, f"settings without a row in docs/parameters.md: {missing}"
    wrong = {n: (rows[n], d) for n, d in defaults.items() if eval(rows[n]) != d}
    assert not wrong, f"documented defaults that differ from the constructor's: {wrong}"
    # The other rows are the internal settings: each must be a field of the
    # model file, the only road to them, and hold the value a new model has.
    fields = model_file_fields(tmp_path)
    for name in sorted(set(rows) - set(defaults)):
        assert name in fields, f"{name} is neither a setting nor a model file field"
        assert eval(rows[name]) == fields[name], (name, rows[name], fields[name])
