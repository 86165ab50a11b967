"""Reads a directory of XML files on a Dask cluster of worker processes and brings
the trees back: each worker parses its files with vorlane and returns the root
Node of each (nodes pickle, so they travel like any other result) together with a
small summary of the file.

Usage: python examples/dask_corpus.py DIRECTORY ROOT_TAG [--workers N] [--tag NAME]

The cluster is a distributed.LocalCluster of N worker processes (2 by default)
listening on the loopback interface only; a progress bar shows on standard output
while the files are read. --tag NAME also counts the elements named NAME in each
file, on the worker, so that only the count travels for it.
"""
# Annotations stay strings: a function shipped to the workers is pickled with its
# annotations, and the Node class itself cannot be named in a pickle.
from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

import dask.bag
from dask.distributed import Client, LocalCluster, progress

import vorlane


def read_one(path: str, root_tag: str, tag: str | None) -> tuple[dict, vorlane.Node]:
    """Runs on a worker: the file's root node and its summary."""
    started = time.perf_counter()
    root = vorlane.read_file(path, root_tag)
    elements = 0
    stack = [root]
    while stack:
        node = stack.pop()
        elements += 1
        stack.extend(node.children)
    summary = {
        "file": os.path.basename(path),
        "bytes": os.path.getsize(path),
        "elements": elements,
        "seconds": time.perf_counter() - started,
        "worker": os.getpid(),
    }
    if tag is not None:
        summary["tagged"] = len(root.search_by_name(tag))
    return summary, root


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=pathlib.Path)
    parser.add_argument("root_tag")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tag", default=None, help="also count the elements of this name")
    options = parser.parse_args(argv[1:])

    paths = sorted(str(path) for path in options.directory.glob("*.xml"))
    if not paths:
        print(f"no .xml files in {options.directory}", file=sys.stderr)
        return 1

    with LocalCluster(
        n_workers=options.workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, Client(cluster) as client:
        files = dask.bag.from_sequence(paths, npartitions=min(len(paths), 4 * options.workers))
        started = time.perf_counter()
        results = files.map(read_one, options.root_tag, options.tag).persist()
        progress(results)
        print()
        read = results.compute()
        elapsed = time.perf_counter() - started

    print(f"{'file':<24} {'bytes':>12} {'elements':>10}" + (f" {options.tag:>10}" if options.tag else ""))
    for summary, _ in read:
        line = f"{summary['file']:<24} {summary['bytes']:>12} {summary['elements']:>10}"
        if options.tag:
            line += f" {summary['tagged']:>10}"
        print(line)
    nodes = [node for _, node in read]
    total_bytes = sum(summary["bytes"] for summary, _ in read)
    workers = len({summary["worker"] for summary, _ in read})
    print(f"{len(nodes)} files, {total_bytes} bytes, {sum(s['elements'] for s, _ in read)} elements, "
          f"read by {workers} worker processes in {elapsed:.2f} s")
    # The trees came back whole: the first one written out again.
    first = vorlane.write_string(nodes[0], default_xml_def=False)
    print(f"first tree: {nodes[0]!r}, {len(first)} characters written back")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
