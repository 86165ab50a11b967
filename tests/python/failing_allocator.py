"""The failing allocator of failing_allocator.c, built with the system's C compiler
and preloaded into a fresh interpreter, and the sweep that runs in that interpreter.

The parent (a test) builds the shared object once (`build`) and starts this file as a
script in a child interpreter (`run_sweep`), with the allocator preloaded and
PYTHONMALLOC=malloc, so that every object the interpreter or vorlane allocates goes
through malloc and so through the allocator. The child sweeps one workload: for each
N in turn it arms the allocator to let N allocations through and fail the next one
(one-shot) or all that follow (sticky), makes the call, disarms, and checks that the
call gave the right result or a MemoryError, and that the reference counts of the
objects the call was given are where they were. It prints one JSON line: the number
of calls that met an injected failure and the problems found.

Each sweep has an interpreter of its own: CPython 3.11 itself aborts ("Cannot
recover from MemoryErrors while normalizing exceptions") when every allocation fails
after a score of single failures have been met in the same process, even in plain
Python code.
"""

import ctypes
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "failing_allocator.c")


def compiler():
    """The system's C compiler ($CC, cc, gcc or clang), or None when there is none."""
    for name in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def build(directory):
    """Compiles the allocator into `directory`; returns the shared object's path, or
    None when there is no C compiler. A compiler that fails raises."""
    cc = compiler()
    if cc is None:
        return None
    target = os.path.join(directory, "failing_allocator.so")
    # The compiler runs without the runtimes preloaded into this interpreter (a
    # sanitizer's would report the compiler's own leaks).
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run(
        [cc, "-shared", "-fPIC", "-O2", "-std=gnu11", "-o", target, SOURCE, "-ldl"],
        check=True, capture_output=True, text=True, env=env,
    )
    return target


def child_environment(library):
    """The environment of a child interpreter with `library` preloaded in front of
    whatever was preloaded already (a sanitizer's runtime then serves the requests
    the failing allocator lets through)."""
    env = dict(os.environ)
    preloaded = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = library + (":" + preloaded if preloaded else "")
    env["PYTHONMALLOC"] = "malloc"
    env["FAILING_ALLOCATOR"] = library
    if "asan" in preloaded:
        # The sanitizer's runtime is no longer the first library; it works all the
        # same, as every request the failing allocator lets through reaches it.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def run_sweep(library, workload, sticky, case="catalogue", timeout=300):
    """Sweeps `workload` (a name of WORKLOADS) over the document `case` (a name of
    DOCUMENTS) in a child interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, os.path.abspath(__file__), workload, "sticky" if sticky else "one-shot", case],
        capture_output=True, text=True, timeout=timeout, env=child_environment(library),
    )


# ---------------------------------------------------------------- in the child


class FailingAllocator:
    """The preloaded allocator's two functions."""

    def __init__(self, path):
        library = ctypes.CDLL(path)
        self._arm = library.failing_allocator_arm
        self._arm.argtypes = [ctypes.c_long, ctypes.c_int]
        self._arm.restype = None
        self._disarm = library.failing_allocator_disarm
        self._disarm.argtypes = []
        self._disarm.restype = ctypes.c_long

    def attempt(self, allowed, sticky, call):
        """Runs `call()` with the allocator armed; returns (result, exception,
        number of failed allocations). Nothing but the call runs while armed."""
        arm, disarm = self._arm, self._disarm
        result = error = None
        arm(allowed, sticky)
        try:
            result = call()
        except BaseException as raised:
            failures = disarm()
            error = raised
        else:
            failures = disarm()
        return result, error, failures


def sweep(allocator, call, check, watched, sticky, limit=200_000):
    """Calls `call` under every N until a call meets no injected failure. Returns
    (calls that met a failure, problems: one line each, the first 20 of them)."""
    problems = Problems()
    failed_calls = 0
    for allowed in range(limit):
        before = [sys.getrefcount(item) for item in watched]
        result, error, failures = allocator.attempt(allowed, sticky, call)
        if error is not None:
            if type(error) is not MemoryError or failures == 0:
                problems.append(f"N={allowed}: {type(error).__module__}.{type(error).__qualname__}: {error}"
                                f" (injected failures: {failures})")
            # The traceback holds the frames of the call and so its arguments.
            error.__traceback__ = None
            error = None
        else:
            verdict = check(result)
            if verdict is not True:
                problems.append(f"N={allowed}: wrong result: {verdict}")
        result = None
        after = [sys.getrefcount(item) for item in watched]
        if after != before:
            changed = [(repr(item)[:40], old, new) for item, old, new in zip(watched, before, after) if old != new]
            problems.append(f"N={allowed}: reference counts changed (object, before, after): {changed}")
        if failures == 0:
            return failed_calls, problems.lines()
        failed_calls += 1
    problems.append(f"the call still met an injected failure after {limit} allocations")
    return failed_calls, problems.lines()


class Problems:
    """The first few problems of a sweep, and how many there were."""

    KEPT = 20

    def __init__(self):
        self.kept, self.count = [], 0

    def append(self, line):
        self.count += 1
        if len(self.kept) < self.KEPT:
            self.kept.append(line)

    def lines(self):
        more = self.count - len(self.kept)
        return self.kept + ([f"... and {more} more"] if more else [])


DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<catalogue><shelf id="s1" città="Genève &amp; Zürich">'
    '<book lang="fr" title="Les Misérables">Hugo — 1862<note kind="☃">naïve 😀</note></book>'
    '<book lang="ja">日本語<!-- skipped --><![CDATA[<raw>]]></book><empty/></shelf>'
    '<shelf id="s2"><book lang="en">plain</book></shelf></catalogue>'
)
RECORDS = "<all>" + "".join(f"<r id='{i}' v='a&amp;b'>t{i}<c/><c k='1'>x</c></r>" for i in range(30)) + "</all>"
WIDE = "<r>" + "".join("<w " + " ".join(f'k{j}="{j}"' for j in range(20)) + "/>" for _ in range(5)) + "</r>"

# The documents a sweep can read (the catalogue serves every workload, the others
# only read_string and from_dict), with their root tags.
DOCUMENTS = {
    "catalogue": (DOCUMENT, "catalogue"),
    "records": (RECORDS, "all"),
    "chain": ("<a>" * 300 + "x" + "</a>" * 300, "a"),
    "wide-maps": (WIDE, "r"),
    # Enough nodes to fill several chunks of the node arena.
    "many-chunks": ("<all>" + "<e a='1'>t</e>" * 6000 + "</all>", "all"),
}


def nodes_of(node):
    """Every node of the tree under `node`, each once."""
    found, stack, seen = [], [node], set()
    while stack:
        current = stack.pop()
        if id(current) not in seen:
            seen.add(id(current))
            found.append(current)
            stack.extend(current.children)
    return found


# Reference counts at or above this belong to objects the interpreter keeps for its
# whole life (its static strs such as "name", immortal objects from 3.12 on); what
# they count is not this module's doing.
STATIC_REFERENCE_COUNT = 100_000_000


def objects_of(value):
    """Every object inside a plain value, each once, except None and the objects the
    interpreter keeps for its whole life, whose reference counts it changes at will."""
    found, stack, seen = [], [value], set()
    while stack:
        current = stack.pop()
        if id(current) in seen or current is None or sys.getrefcount(current) >= STATIC_REFERENCE_COUNT:
            continue
        seen.add(id(current))
        found.append(current)
        if isinstance(current, dict):
            stack.extend(current.keys())
            stack.extend(current.values())
        elif isinstance(current, (list, tuple)):
            stack.extend(current)
    return found


def equal_to(expected, describe=repr):
    """A check that the result equals `expected` (through `describe`)."""
    wanted = describe(expected)

    def check(result):
        got = describe(result)
        return True if got == wanted else f"{got!r:.200} != {wanted!r:.200}"

    return check


def same_nodes(expected):
    """A check that the result is a list of exactly the nodes in `expected`."""
    def check(result):
        if type(result) is list and len(result) == len(expected) and all(a is b for a, b in zip(result, expected)):
            return True
        return f"{result!r:.200} is not {expected!r:.200}"

    return check


def workload(name, case, directory):
    """(call, check, watched objects) of the workload `name` on the document `case`
    of DOCUMENTS; files go to `directory`."""
    import vorlane
    from tree_helpers import tree_of
    from vorlane import Node, SearchType

    source, root_tag = DOCUMENTS[case]
    # Strs of their own, not the module's constants.
    document, root = "".join(source), "".join(root_tag)
    tree = vorlane.read_string(document, root)
    nodes = nodes_of(tree)
    path = os.path.join(directory, "document.xml")
    if name == "read_string":
        return (lambda: vorlane.read_string(document, root)), equal_to(tree, tree_of), [document, root]
    if name == "read_file":
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(document)
        return (lambda: vorlane.read_file(path, root)), equal_to(tree, tree_of), [path, root]
    if name == "write_string":
        expected = vorlane.write_string(tree)
        return (lambda: vorlane.write_string(tree)), equal_to(expected), nodes
    if name == "write_file":
        expected = vorlane.write_string(tree, indent=2)

        def check(result):
            with open(path, encoding="utf-8") as handle:
                written = handle.read()
            return True if result is None and written == expected else f"{result!r}, {written!r:.200}"

        return (lambda: vorlane.write_file(tree, path, indent=2)), check, nodes + [path]
    if name == "to_dict":
        return tree.to_dict, equal_to(tree.to_dict(), lambda value: value), nodes
    if name == "from_dict":
        value = tree.to_dict()
        return (lambda: Node.from_dict(value)), equal_to(tree, tree_of), objects_of(value)
    book = tree.children[0].children[0]
    if name in ("name", "text", "attrs", "children"):
        # A parsed node (spans into the document, shared names) and a built one
        # (strings of its own).
        built = Node("livre-ü", {"lang": "fr", "città": "Genève"}, [book], "naïve 😀")
        parsed_value, built_value = getattr(book, name), getattr(built, name)
        if name == "children":
            def check(result):
                return same_nodes(parsed_value + built_value)(result[0] + result[1])
        else:
            check = equal_to((parsed_value, built_value))
        return (lambda: (getattr(book, name), getattr(built, name))), check, nodes + [built]
    if name == "constructor":
        arguments = ("livre", {"lang": "fr", "città": "Genève & Zürich", "k" * 40: "v" * 40},
                     [book, tree.children[1]], "naïve 😀")

        def describe(node):
            return node.name, node.attrs, node.text, [id(child) for child in node.children]

        return (lambda: Node(*arguments)), equal_to(Node(*arguments), describe), objects_of(arguments) + nodes
    if name == "search":
        return (lambda: tree.search(SearchType.Attr, "lang")), same_nodes(tree.search(SearchType.Attr, "lang")), nodes
    if name == "search_by_name":
        return (lambda: tree.search_by_name("book")), same_nodes(tree.search_by_name("book")), nodes
    if name == "search_by_attr":
        return (lambda: tree.search_by_attr("id", 1)), same_nodes(tree.search_by_attr("id", 1)), nodes
    if name == "search_by_text":
        query = "".join("naïve 😀")
        return (lambda: tree.search_by_text(query)), same_nodes(tree.search_by_text(query)), nodes + [query]
    if name in ("str", "repr"):
        convert = str if name == "str" else repr
        return (lambda: convert(tree)), equal_to(convert(tree)), nodes
    if name == "__to_string":
        method = getattr(tree, "__to_string")
        return (lambda: method(3)), equal_to(method(3)), nodes
    raise KeyError(name)


WORKLOADS = [
    "read_string", "read_file", "write_string", "write_file", "to_dict", "from_dict",
    "name", "text", "attrs", "children", "constructor",
    "search", "search_by_name", "search_by_attr", "search_by_text", "str", "repr", "__to_string",
]


def main(name, mode, case):
    allocator = FailingAllocator(os.environ["FAILING_ALLOCATOR"])
    with tempfile.TemporaryDirectory() as directory:
        call, check, watched = workload(name, case, directory)
        # One call first, so that what is made once per process (types, interned
        # names, the C++ runtime's per-thread state) exists before the sweep.
        verdict = check(call())
        if verdict is not True:
            print(json.dumps({"failed_calls": 0, "problems": [f"unhindered call: {verdict}"]}))
            return
        # No collection may run between the counts taken before and after a call
        # and free a cycle that happens to refer to a watched object.
        gc.collect()
        gc.disable()
        failed_calls, problems = sweep(allocator, call, check, watched, mode == "sticky")
    print(json.dumps({"failed_calls": failed_calls, "problems": problems}))


if __name__ == "__main__":
    main(*sys.argv[1:])
