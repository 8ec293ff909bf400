"""Every C++ source under tests/ is built: CMake reaches its folder and the
folder's CMakeLists.txt names it or globs it. A moved test folder without
its CMakeLists.txt would otherwise drop its tests in silence."""

import fnmatch
import os
import re

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))
GLOB = re.compile(r'\$\{CMAKE_CURRENT_SOURCE_DIR\}/([\w*.]+)')


def reaches(parent_cmake, child):
    return 'zorurud_add_child_dirs()' in parent_cmake or re.search(
        r'add_subdirectory\(\s*%s\s*\)' % re.escape(child), parent_cmake) is not None


def unbuilt(root):
    """The sources below root/tests that no CMakeLists.txt builds, each with why."""
    found = []
    tests = os.path.join(root, 'tests')
    for folder, _, files in os.walk(tests):
        sources = sorted(f for f in files if f.endswith('.cpp'))
        if not sources:
            continue
        rel = os.path.relpath(folder, root)
        # The folder and each one above it up to tests/ need a CMakeLists.txt
        # that the one above adds.
        here = folder
        missing = None
        while True:
            cmake = os.path.join(here, 'CMakeLists.txt')
            if not os.path.exists(cmake):
                missing = '%s has no CMakeLists.txt' % os.path.relpath(here, root)
                break
            if here == tests:
                break
            parent = os.path.dirname(here)
            parent_cmake = os.path.join(parent, 'CMakeLists.txt')
            if os.path.exists(parent_cmake) and not reaches(open(parent_cmake).read(), os.path.basename(here)):
                missing = '%s does not add %s' % (os.path.relpath(parent_cmake, root), os.path.basename(here))
                break
            here = parent
        if missing:
            found += ['%s/%s: %s' % (rel, s, missing) for s in sources]
            continue
        text = open(os.path.join(folder, 'CMakeLists.txt')).read()
        globs = GLOB.findall(text) if 'GLOB' in text else []
        for s in sources:
            if re.search(r'(^|[\s/(])%s($|[\s)])' % re.escape(s), text, re.MULTILINE):
                continue
            if any(fnmatch.fnmatch(s, g) for g in globs):
                continue
            found.append('%s/%s: not named in %s/CMakeLists.txt' % (rel, s, rel))
    return sorted(found)


def test_every_test_source_is_built():
    assert unbuilt(ROOT) == []


def write(path, text=''):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def test_the_check_finds_folders_and_files_left_out(tmp_path):
    root = str(tmp_path)
    write(f'{root}/tests/CMakeLists.txt', 'zorurud_add_child_dirs()\n')
    write(f'{root}/tests/a/CMakeLists.txt', 'zorurud_test(a_tests SOURCES one_test.cpp)\n')
    write(f'{root}/tests/a/one_test.cpp')
    write(f'{root}/tests/a/two_test.cpp')
    write(f'{root}/tests/b/CMakeLists.txt',
          'file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)\n')
    write(f'{root}/tests/b/x_test.cpp')
    write(f'{root}/tests/b/helper.cpp')
    write(f'{root}/tests/c/d/moved_test.cpp')
    write(f'{root}/tests/e/CMakeLists.txt', '# nothing below is added\n')
    write(f'{root}/tests/e/f/CMakeLists.txt', 'zorurud_test(f SOURCES f_test.cpp)\n')
    write(f'{root}/tests/e/f/f_test.cpp')
    assert unbuilt(root) == [
        'tests/a/two_test.cpp: not named in tests/a/CMakeLists.txt',
        'tests/b/helper.cpp: not named in tests/b/CMakeLists.txt',
        'tests/c/d/moved_test.cpp: tests/c/d has no CMakeLists.txt',
        'tests/e/f/f_test.cpp: tests/e/CMakeLists.txt does not add f',
    ]
