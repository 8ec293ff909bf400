"""ARCHITECTURE.md names only what the tree has.

Every name in backticks is checked by its form: a path (with '/' or a file
suffix) exists below the repository's root or below src/, a glob matches a
file; a route ('/...') is written in the sources; a qualified name
(a::b::C) starts with a namespace the sources declare or a type, and the
rest are words of the files that declare it; a name that is also a folder
of src/ (agentcore::connection) is that folder's declared namespace; a bare
name is a word of the sources.
Flags, literals and names of the standard library are left alone.
"""

import functools
import glob
import os
import re

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))
DOC = os.path.join(ROOT, 'ARCHITECTURE.md')
SOURCE_SUFFIXES = ('.h', '.cpp', '.in', '.py', '.cmake', '.txt')
FILE_SUFFIX = re.compile(r'\.(h|cpp|py|md|sh|txt|cmake|json|html)$')
IDENTIFIER = re.compile(r'[A-Za-z_]\w*(::[A-Za-z_]\w*)*')
NAMESPACE = re.compile(r'^\s*namespace\s+([\w:]+)\s*\{', re.MULTILINE)


def backticked(text):
    # Fenced blocks are examples, not names.
    text = re.sub(r'```.*?```', '', text, flags=re.DOTALL)
    return sorted(set(re.findall(r'`([^`\n]+)`', text)))


@functools.lru_cache(maxsize=None)
def sources(root):
    """{path relative to root: text} of the source files of src/ and tests/."""
    found = {}
    for top in ('src', 'tests'):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES) or name == 'CMakeLists.txt':
                    path = os.path.join(folder, name)
                    with open(path, encoding='utf-8', errors='replace') as f:
                        found[os.path.relpath(path, root)] = f.read()
    return found


@functools.lru_cache(maxsize=None)
def namespaces(root):
    """{namespace: [files that declare it]} (namespace a::b { form)."""
    declared = {}
    for rel, text in sources(root).items():
        for name in set(NAMESPACE.findall(text)):
            declared.setdefault(name, []).append(rel)
    return declared


def has_word(texts, word):
    pattern = re.compile(r'\b' + re.escape(word) + r'\b')
    return any(pattern.search(text) for text in texts)


def problem(root, name):
    """Why name does not hold in the tree at root; None when it does."""
    if name.startswith(('-', 'std::', '[[')) or ' ' in name:
        return None
    if name.startswith('/'):
        if os.path.exists(name) or any(f'"{name}' in text for text in sources(root).values()):
            return None
        return 'no source writes this route'
    if '/' in name or FILE_SUFFIX.search(name):
        for base in (root, os.path.join(root, 'src')):
            path = os.path.join(base, name)
            if glob.glob(path) if any(c in name for c in '*?[') else os.path.exists(path):
                return None
        return 'no such path'
    if not IDENTIFIER.fullmatch(name):
        return None
    parts = name.split('::')
    declared = namespaces(root)
    if len(parts) > 1 and os.path.isdir(os.path.join(root, 'src', *parts)) and name not in declared:
        return 'the folder\'s namespace is not declared'
    if len(parts) > 1 and not any('::'.join(parts[:n]) in declared for n in range(1, len(parts) + 1)):
        kind = re.compile(r'\b(class|struct|enum|union)\s+' + re.escape(parts[0]) + r'\b')
        if not any(kind.search(text) for text in sources(root).values()):
            return f'{parts[0]} is neither a namespace nor a type'
    for n in range(len(parts), 0, -1):
        prefix = '::'.join(parts[:n])
        if prefix in declared:
            texts = [sources(root)[rel] for rel in declared[prefix]]
            missing = [p for p in parts[n:] if not has_word(texts, p)]
            return f'{", ".join(missing)} not in namespace {prefix}' if missing else None
    texts = list(sources(root).values())
    missing = [p for p in parts if not has_word(texts, p)]
    return f'{", ".join(missing)} in no source' if missing else None


def test_every_name_in_backticks_is_in_the_tree():
    with open(DOC, encoding='utf-8') as f:
        names = backticked(f.read())
    assert names
    wrong = [f'`{name}`: {why}' for name in names if (why := problem(ROOT, name))]
    assert wrong == []


@pytest.mark.parametrize('name, why', [
    ('src/gone', 'no such path'),
    ('base/gone.h', 'no such path'),
    ('base/nothing_*.cpp', 'no such path'),
    ('/proxy/gone', 'no source writes this route'),
    ('base::Gone', 'Gone not in namespace base'),
    ('gone::Thing', 'gone is neither a namespace nor a type'),
    ('launcher::routing', 'the folder\'s namespace is not declared'),
    ('GoneName', 'GoneName in no source'),
    # What the tree has passes.
    ('src/base', None),
    ('base/error.h', None),
    ('base/*.h', None),
    ('/proxy/vm/ws', None),
    ('base::Error', None),
    ('base::Error::wrap', None),
    ('Thing::method', None),
    ('launcher::Thing', None),
    ('base::sub', None),
    ('-Wflag', None),
    ('std::thread', None),
])
def test_a_name_the_tree_lacks_is_found(tmp_path, name, why):
    files = {
        'src/base/error.h': 'namespace base {\nclass Error { static Error wrap(); };\n}\n',
        'src/base/sub/part.h': 'namespace base::sub {\n}\n',
        'src/launcher/routing/routes.cpp': 'namespace launcher {\nauto r = route("/proxy/vm/ws");\n'
                                           'struct Thing { void method(); };\n}\n',
    }
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    assert problem(str(tmp_path), name) == why
