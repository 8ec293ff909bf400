"""The include-graph check on small source trees of its own."""

import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(__file__), '..', '..')
SCRIPT = os.path.join(ROOT, 'scripts', 'include_graph.py')


def tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def run(src, *options):
    return subprocess.run([sys.executable, SCRIPT, *options, str(src)], capture_output=True, text=True)


@pytest.mark.parametrize('files, circle', [
    # Two folders two levels deep that include each other, one through a
    # deeper folder.
    ({'a/x/f.h': '#include "b/y/g.h"\n', 'b/y/deep/g2.h': '', 'b/y/g.h': '#include "a/x/f.h"\n'},
     'circle: a/x b/y'),
    # A folder's own files against a folder below it.
    ({'a/top.h': '#include "a/x/f.h"\n', 'a/x/f.h': '#  include "a/top.h"\n'}, 'circle: a a/x'),
    # Three folders in a ring.
    ({'p/q.h': '#include "r/s.h"\n', 'r/s.h': '#include "t/u.h"\n', 't/u.h': '#include "p/q.h"\n'},
     'circle: p r t'),
])
def test_circle_fails_and_names_the_includes(tmp_path, files, circle):
    result = run(tree(tmp_path, files))
    assert result.returncode == 1, result.stdout + result.stderr
    assert circle in result.stdout
    first = sorted(files)[0]
    assert any(line.strip().startswith(first + ':') for line in result.stdout.splitlines()), result.stdout


@pytest.mark.parametrize('files', [
    # Includes that go one way only.
    {'a/x/f.h': '#include "b/y/g.h"\n', 'b/y/g.h': '#include "c/h.h"\n', 'c/h.h': ''},
    # Files of one folder two levels deep include each other freely.
    {'a/x/f.h': '#include "a/x/deep/g.h"\n', 'a/x/deep/g.h': '#include "a/x/f.h"\n'},
    # Angle includes and quoted names that are no file under src/ join nothing.
    {'a/f.h': '#include <b/g.h>\n#include "gen/b/g.pb.h"\n', 'b/g.h': '#include "a/f.h"\n'},
])
def test_no_circle_passes(tmp_path, files):
    result = run(tree(tmp_path, files))
    assert result.returncode == 0, result.stdout + result.stderr
    assert 'no circle' in result.stdout


def test_missing_directory_is_an_error(tmp_path):
    assert run(tmp_path / 'absent').returncode == 2


def load_script():
    spec = importlib.util.spec_from_file_location('include_graph', SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize('lower', ['agentcore', 'users', 'fileops'])
def test_folders_below_the_agent_include_nothing_of_it(lower):
    edges = load_script().read_edges(os.path.join(ROOT, 'src'))
    uses = [f'{rel}: {target}' for (a, b), found in sorted(edges.items())
            if a.split('/')[0] == lower and b.split('/')[0] == 'vmcontrol' for rel, target in found]
    assert uses == []


# The layers of the small trees below: base at the bottom, two folders
# beside each other above it, app on top.
LAYERS = """# Layers

Prose before the table may name `anything`.

| layer | folders | may include |
|---|---|---|
| 0 | `base` | nothing |
| 1 | `net`, `disk` | `base` |
| 2 | `app` | `base`, `net` |

Text after it ends the table.
"""
WITHIN = {
    'base/b.h': '',
    'net/n.h': '#include "base/b.h"\n',
    'disk/d.h': '#include "base/b.h"\n#include <net/n.h>\n',
    'app/a.cpp': '#include "net/n.h"\n#include "app/sub/s.h"\n',
    'app/sub/s.h': '#include "base/b.h"\n',
}


def run_layers(tmp_path, files, table=LAYERS):
    (tmp_path / 'ARCHITECTURE.md').write_text(table)
    return run(tree(tmp_path / 'src', files), '--layers', str(tmp_path / 'ARCHITECTURE.md'))


def test_a_tree_within_its_layers_passes(tmp_path):
    result = run_layers(tmp_path, WITHIN)
    assert result.returncode == 0, result.stdout + result.stderr
    assert 'no circle, every include within the layers' in result.stdout


@pytest.mark.parametrize('file, include, report', [
    ('base/b.h', 'net/n.h', 'layer: base -> net reaches up from layer 0 to layer 1'),
    ('net/deep/x.cpp', 'app/a.cpp', 'layer: net -> app reaches up from layer 1 to layer 2'),
    ('net/n.h', 'disk/d.h', 'layer: net -> disk reaches sideways within layer 1'),
    # Below, but not named in the row.
    ('app/a.cpp', 'disk/d.h', 'layer: app -> disk is not in the "may include" of app\'s row'),
])
def test_an_include_outside_the_layers_fails_with_its_file(tmp_path, file, include, report):
    files = dict(WITHIN)
    files[file] = files.get(file, '') + f'#include "{include}"\n'
    result = run_layers(tmp_path, files)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert report in lines, result.stdout
    assert lines[lines.index(report) + 1] == f'    {file}: {include}', result.stdout


@pytest.mark.parametrize('change, report', [
    ({'tools/t.h': '#include "base/b.h"\n'}, 'layer: src/tools is in no row of ARCHITECTURE.md'),
    ({'disk/d.h': None}, 'layer: ARCHITECTURE.md names disk, which src/ does not have'),
])
def test_the_folders_and_the_rows_match(tmp_path, change, report):
    files = {**WITHIN, **change}
    files = {rel: text for rel, text in files.items() if text is not None}
    result = run_layers(tmp_path, files)
    assert result.returncode == 1, result.stdout + result.stderr
    assert report in result.stdout.splitlines(), result.stdout


@pytest.mark.parametrize('row, changed, error', [
    ('| layer | folders | may include |', '| layer | folder | may include |', 'no table with the columns'),
    ('| 1 | `net`, `disk` |', '| one | `net`, `disk` |', 'ARCHITECTURE.md:8: a row is'),
    ('| 2 | `app` | `base`, `net` |', '| 2 | `app` | `base`, `app` |', 'ARCHITECTURE.md:9: app (layer 2) is not below layer 2'),
    ('| 0 | `base` | nothing |', '| 0 | `base` | `disk` |', 'ARCHITECTURE.md:7: disk (layer 1) is not below layer 0'),
    ('| `base`, `net` |', '| `base`, `web` |', 'ARCHITECTURE.md:9: web is in no row'),
    ('| 2 | `app` |', '| 2 | `app`, `net` |', 'ARCHITECTURE.md:9: net is in two rows'),
])
def test_a_table_that_cannot_hold_is_an_error(tmp_path, row, changed, error):
    assert row in LAYERS
    result = run_layers(tmp_path, WITHIN, LAYERS.replace(row, changed))
    assert result.returncode == 2, result.stdout + result.stderr
    assert error in result.stderr


def test_a_missing_table_file_is_an_error(tmp_path):
    result = run(tree(tmp_path / 'src', WITHIN), '--layers', str(tmp_path / 'absent.md'))
    assert result.returncode == 2
    assert 'absent.md' in result.stderr
