#!/usr/bin/env python3
"""The folder include graph of the product, and a check that it has no cycle.

  check_layers.py REPO_ROOT          print the graph; exit 1 on a cycle
  check_layers.py --self-test DIR    prove the check on small trees in DIR

The product is every top-level folder of the repository except the tests,
the benchmarks, the tools and the build's own folders.  A folder includes
another when one of its files (C, C++, assembly, headers) names a header of
the other in a quoted #include.  An include is resolved as the build
resolves it: beside the including file, then in include/, then from the
repository root.  Includes that lead outside the product are left out.

The graph is printed one folder a line, top layer first: a folder's layer is
one above the highest layer it includes (layer 0 includes nothing).  A
cycle is printed with one include that makes each of its steps, and fails
the check.
"""
import io
import os
import re
import shutil
import sys

NOT_PRODUCT = {"tests", "bench", "tools", "cmake"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".S", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def product_folders(root):
    folders = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isdir(path) or name in NOT_PRODUCT or name.startswith((".", "build")):
            continue
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            continue
        folders.append(name)
    return folders


def source_files(root, folder):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, f)


def resolve(root, including_file, name):
    for base in (os.path.dirname(including_file), os.path.join(root, "include"), root):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def folder_of(root, path):
    rel = os.path.relpath(path, root)
    return None if rel.startswith("..") else rel.split(os.sep)[0]


def include_graph(root):
    """{folder: {included folder: first (file, line, header) that makes the edge}}."""
    folders = product_folders(root)
    graph = {f: {} for f in folders}
    for folder in folders:
        for path in source_files(root, folder):
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    target = resolve(root, path, m.group(1))
                    to = folder_of(root, target) if target else None
                    if to is None or to == folder or to not in graph:
                        continue
                    graph[folder].setdefault(to, (os.path.relpath(path, root), number, m.group(1)))
    return graph


def cycles(graph):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def one_cycle(graph, component):
    """A closed path through the component, starting at its first folder."""
    members = set(component)
    start = component[0]
    # Breadth-first search back to the start inside the component.
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph[v]):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                path.reverse()
                return path + [start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return component


def layers(graph):
    level = {}

    def depth(v, seen=()):
        if v in level:
            return level[v]
        if v in seen:  # on a cycle: no layer
            return 0
        level[v] = 1 + max((depth(w, seen + (v,)) for w in graph[v]), default=-1)
        return level[v]

    for v in graph:
        depth(v)
    return level


def check(root, out=sys.stdout):
    graph = include_graph(root)
    found = cycles(graph)
    level = layers(graph) if not found else {v: 0 for v in graph}
    print("Folder include graph of the product (a folder -> the folders whose headers it includes):", file=out)
    for v in sorted(graph, key=lambda v: (-level[v], v)):
        targets = ", ".join(sorted(graph[v], key=lambda w: (-level[w], w))) or "-"
        tag = f"layer {level[v]}" if not found else "-"
        print(f"  {v:<14} {tag:<8} -> {targets}", file=out)
    if not found:
        print("No cycle.", file=out)
        return 0
    for component in found:
        path = one_cycle(graph, component)
        print(f"CYCLE between {', '.join(component)}:", file=out)
        for a, b in zip(path, path[1:]):
            where, line, header = graph[a][b]
            print(f"  {a} -> {b}: {where}:{line} includes \"{header}\"", file=out)
    return 1


def self_test(work):
    """The check passes on layered folders (whatever the tests, tools,
    benchmarks and build folders include) and fails, naming an include for
    each step, on a cycle of two and of three folders."""
    def tree(name, files):
        root = os.path.join(work, name)
        shutil.rmtree(root, ignore_errors=True)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    layered = {
        "include/types.h": "#pragma once\n",
        "low/a.h": '#include "types.h"\n',
        # Includes of the tests, the tools, the benchmarks and build folders
        # (which include the top folder back) are no part of the graph.
        "low/a.cpp": '#include "low/a.h"\n#include <stdint.h>\n#include "tests/t.h"\n'
                     '#include "tools/x.h"\n#include "bench/b.h"\n#include "build/gen.h"\n'
                     '#include "out/gen.h"\n',
        "mid/b.cpp": '#include "low/a.h"\n#include "b_local.h"\n',
        "mid/b_local.h": "",
        "top/c.cpp": '#include "mid/b_local.h"\n#include "low/a.h"\n',
        "tests/t.h": '#include "top/c.cpp"\n',
        "tools/x.h": '#include "top/c.cpp"\n',
        "bench/b.h": '#include "top/c.cpp"\n',
        "build/gen.h": '#include "top/c.cpp"\n',
        "out/CMakeCache.txt": "",
        "out/gen.h": '#include "top/c.cpp"\n',
    }
    two = dict(layered, **{"low/a.cpp": '#include "mid/b_local.h"\n'})
    # A path relative to the including file leads into another folder too.
    three = dict(layered, **{"low/asm/a.S": '  #  include "../../top/c.cpp"\n'})
    failures = []

    for name, files, want, needles in (
            ("layered", layered, 0, ["top            layer 3  -> mid, low", "low            layer 1  -> include\n",
                                     "include        layer 0  -> -\n",
                                     "No cycle."]),
            ("two", two, 1, ["CYCLE between low, mid:", 'low/a.cpp:1 includes "mid/b_local.h"']),
            ("three", three, 1, ["CYCLE between low, mid, top:", 'low/asm/a.S:1 includes "../../top/c.cpp"'])):
        text = io.StringIO()
        got = check(tree(name, files), text)
        printed = text.getvalue()
        if got != want or not all(n in printed for n in needles):
            failures.append(f"{name}: exit {got}, wanted {want}; printed:\n{printed}")
    for f in failures:
        print(f)
    print("self-test " + ("FAILED" if failures else "passed"))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--self-test":
        os.makedirs(argv[1], exist_ok=True)
        return self_test(argv[1])
    if len(argv) != 1 or argv[0].startswith("-"):
        print(__doc__.strip())
        return 2
    return check(os.path.abspath(argv[0]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
