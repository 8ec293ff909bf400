#!/usr/bin/env python3
"""Checks the include graph of src/: no circle, and every include within the layers.

Every quoted include under src/ names a path below src/. A file counts
towards its folder two levels down (src/launcher/api/x.h -> launcher/api,
src/launcher/x.h -> launcher). A circle is a strongly connected component
of more than one folder; for each one the script lists the folders and the
includes that join them.

The layers are the table of ARCHITECTURE.md with the columns "layer",
"folders" and "may include": each row puts top-level folders of src/ in a
layer and names, in backticks, the folders they may include, all of them
in lower layers. An include between two top-level folders that the row of
the including folder does not name is reported with its file, as is a
folder of src/ that no row names, or a row's folder that src/ lacks.

Exit status 1 when there is a circle or an include outside the layers, 2
when the directory or the layer table cannot be read.

Usage: include_graph.py [--layers ARCHITECTURE.md] [src directory]
Without arguments: the repository's src/ against its ARCHITECTURE.md; with
a directory alone, only the circles are checked.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.in', '.inc', '.ipp')


def folder_of(path):
    """Folder two levels deep of a path relative to src/."""
    parts = path.split('/')[:-1]
    return '/'.join(parts[:2]) if parts else '.'


def top_of(folder):
    """The top-level folder of a folder (launcher/api -> launcher)."""
    return folder.split('/')[0]


def source_files(src):
    """Paths relative to src/ of its source files, in a stable order."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(root, name), src).replace(os.sep, '/')


def read_edges(src):
    """{(from folder, to folder): [(file, include), ...]} between distinct folders."""
    edges = defaultdict(list)
    for rel in source_files(src):
        with open(os.path.join(src, rel), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            # Only includes that name a file under src/ join folders.
            if not os.path.isfile(os.path.join(src, target)):
                continue
            a, b = folder_of(rel), folder_of(target)
            if a != b:
                edges[(a, b)].append((rel, target))
    return edges


class LayerTableError(Exception):
    pass


LAYER_COLUMNS = ['layer', 'folders', 'may include']
NAME = re.compile(r'`([^`]+)`')


def table_cells(line):
    """The cells of a Markdown table row, or None for a line that is none."""
    line = line.strip()
    if not line.startswith('|'):
        return None
    return [cell.strip() for cell in line.strip('|').split('|')]


def read_layers(path):
    """{folder: (layer, folders it may include)} from the layer table of path."""
    try:
        with open(path, encoding='utf-8') as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise LayerTableError(f'{path}: {e.strerror}') from e
    start = next((i for i, line in enumerate(lines)
                  if [c.lower() for c in table_cells(line) or []] == LAYER_COLUMNS), None)
    if start is None:
        raise LayerTableError(f'{path}: no table with the columns | ' + ' | '.join(LAYER_COLUMNS) + ' |')
    rows = []
    for number, line in enumerate(lines[start + 2:], start + 3):
        cells = table_cells(line)
        if cells is None:
            break
        if len(cells) != len(LAYER_COLUMNS) or not cells[0].isdigit() or not NAME.findall(cells[1]):
            raise LayerTableError(f'{path}:{number}: a row is | layer number | `folder`, ... | `folder`, ... |')
        rows.append((number, int(cells[0]), NAME.findall(cells[1]), NAME.findall(cells[2])))
    layers = {}
    for number, layer, folders, _ in rows:
        for folder in folders:
            if folder in layers:
                raise LayerTableError(f'{path}:{number}: {folder} is in two rows')
            layers[folder] = (layer, set())
    for number, layer, folders, allowed in rows:
        for name in allowed:
            if name not in layers:
                raise LayerTableError(f'{path}:{number}: {name} is in no row')
            if layers[name][0] >= layer:
                raise LayerTableError(f'{path}:{number}: {name} (layer {layers[name][0]}) is not below layer {layer}')
        for folder in folders:
            layers[folder][1].update(allowed)
    return layers


def layer_breaks(src, edges, layers, table):
    """Lines that report what lies outside the layers; empty when nothing does."""
    present = {top_of(folder_of(rel)) for rel in source_files(src)}
    lines = [f'layer: src/{folder} is in no row of {table}' for folder in sorted(present - set(layers))]
    lines += [f'layer: {table} names {folder}, which src/ does not have' for folder in sorted(set(layers) - present)]
    uses = defaultdict(list)
    for (a, b), found in sorted(edges.items()):
        if top_of(a) != top_of(b):
            uses[(top_of(a), top_of(b))].extend(found)
    for (a, b), found in sorted(uses.items()):
        if a not in layers or b not in layers or b in layers[a][1]:
            continue
        (la, _), (lb, _) = layers[a], layers[b]
        if lb > la:
            why = f'reaches up from layer {la} to layer {lb}'
        elif lb == la:
            why = f'reaches sideways within layer {la}'
        else:
            why = f'is not in the "may include" of {a}\'s row'
        lines.append(f'layer: {a} -> {b} {why}')
        lines += [f'    {rel}: {target}' for rel, target in found]
    return lines


def strong_components(nodes, succ):
    """Tarjan's algorithm, iterative; returns lists of nodes."""
    index, low, on_stack = {}, {}, set()
    stack, result, counter = [], [], [0]
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(succ[start]))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(succ[nxt])))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                result.append(sorted(component))
    return result


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    parser = argparse.ArgumentParser(description='Checks the include graph of src/.')
    parser.add_argument('--layers', metavar='ARCHITECTURE.md', help='the file with the layer table')
    parser.add_argument('src', nargs='?', help='the src directory')
    args = parser.parse_args()
    src = args.src or os.path.join(root, 'src')
    table = args.layers or (None if args.src else os.path.join(root, 'ARCHITECTURE.md'))
    if not os.path.isdir(src):
        print(f'include_graph: no directory {src}', file=sys.stderr)
        return 2
    layers = None
    if table:
        try:
            layers = read_layers(table)
        except LayerTableError as e:
            print(f'include_graph: {e}', file=sys.stderr)
            return 2
    edges = read_edges(src)
    succ = defaultdict(set)
    nodes = set()
    for a, b in edges:
        succ[a].add(b)
        nodes.update((a, b))
    for node in nodes:
        succ[node] = sorted(succ[node])
    circles = [c for c in strong_components(sorted(nodes), succ) if len(c) > 1]
    circles.sort()
    for component in circles:
        members = set(component)
        print('circle: ' + ' '.join(component))
        for (a, b), uses in sorted(edges.items()):
            if a in members and b in members:
                print(f'  {a} -> {b}')
                for rel, target in uses:
                    print(f'    {rel}: {target}')
    breaks = layer_breaks(src, edges, layers, os.path.basename(table)) if layers is not None else []
    for line in breaks:
        print(line)
    if circles or breaks:
        return 1
    within = f', every include within the layers of {os.path.basename(table)}' if layers is not None else ''
    print(f'include_graph: {len(nodes)} folders, no circle{within}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
