"""Hardening: one tree shared by many threads while others parse, and documents
nested a million levels deep through every call. Every test here is marked slow.

Work that could crash the interpreter, or that needs a lot of memory, runs in a
child interpreter whose exit status and printed results are checked.
"""

import gc
import json
import sys
import textwrap
import threading
import time

import pytest

from vorlane import Node, SearchType, read_file, read_string, write_file, write_string
from tree_helpers import SANITIZED, run_python, tree_of

pytestmark = pytest.mark.slow


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

THREAD_SECONDS = 3.0
SHARED_DOC = "".join(
    [
        "<library><!-- shared --><shelf n='0'>",
        *(
            f'<book id="{index}" genre="{"sf" if index % 3 else "crime"}">'
            f"<title>T{index} &amp; co</title><author>A{index % 7}</author>"
            f"<note><![CDATA[<{index}>]]></note></book>"
            for index in range(60)
        ),
        "</shelf><shelf n='1'/></library>",
    ]
)
OTHER_DOC = "".join(
    [
        "<feed>",
        *(f"<entry k='{index}'>&#x{0x41 + index % 26:x};{'x' * (index % 50)}<e/></entry>" for index in range(400)),
        "</feed>",
    ]
)


def search_identities(nodes):
    return [id(node) for node in nodes]


def test_threads_share_one_tree_while_others_parse(tmp_path):
    shared = read_string(SHARED_DOC, "library")
    other_path = str(tmp_path / "other.xml")
    with open(other_path, "w", encoding="utf-8") as file:
        file.write(OTHER_DOC)

    queries = [
        ("search_by_name", ("title",)),
        ("search_by_name", ("book", 2)),
        ("search_by_attr", ("genre",)),
        ("search_by_text", ("T7 & co",)),
        ("search_by_text", ("A3",)),
        ("search", (SearchType.Attr, "n", 1)),
        ("search", (SearchType.Tag, "note")),
    ]
    reference = {
        "tree": tree_of(shared),
        "searches": [search_identities(getattr(shared, method)(*args)) for method, args in queries],
        "dict": shared.to_dict(),
        "xml": write_string(shared),
        "xml-compact": write_string(shared, indent=0, default_xml_def=False),
        "str": str(shared),
        "other": tree_of(read_string(OTHER_DOC, "feed")),
    }
    assert len(reference["searches"][0]) == 60 and reference["searches"][3] != []
    # What the writer and the parser produce from each other's output is the same tree.
    assert tree_of(read_string(reference["xml"], "library")) == reference["tree"]

    out_paths = [str(tmp_path / f"out-{slot}.xml") for slot in range(8)]
    inputs_before = [sys.getrefcount(SHARED_DOC), sys.getrefcount(OTHER_DOC)]
    # Every thread takes at least one turn, however late a loaded machine starts it.
    deadline = time.monotonic() + THREAD_SECONDS
    failures = []
    counts = {}

    def reader(slot):
        turns = 0
        try:
            while turns == 0 or time.monotonic() < deadline:
                step = (turns + slot) % 5
                if step == 0:
                    assert tree_of(shared) == reference["tree"]
                elif step == 1:
                    found = [search_identities(getattr(shared, method)(*args)) for method, args in queries]
                    assert found == reference["searches"]
                elif step == 2:
                    assert shared.to_dict() == reference["dict"]
                elif step == 3:
                    assert write_string(shared) == reference["xml"]
                    assert write_string(shared, 0, False) == reference["xml-compact"]
                    write_file(shared, out_paths[slot])
                    with open(out_paths[slot], encoding="utf-8") as file:
                        assert file.read() == reference["xml"]
                else:
                    assert str(shared) == reference["str"]
                turns += 1
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append((f"reader {slot}", repr(error)))
        counts[f"reader {slot}"] = turns

    def parser(slot):
        turns = 0
        try:
            while turns == 0 or time.monotonic() < deadline:
                if turns % 3 == 0:
                    assert tree_of(read_file(other_path, "feed")) == reference["other"]
                elif turns % 3 == 1:
                    assert tree_of(read_string(OTHER_DOC, "feed")) == reference["other"]
                else:
                    copy = read_string(reference["xml"], "library")
                    assert tree_of(Node.from_dict(copy.to_dict())) == reference["tree"]
                turns += 1
        except BaseException as error:  # noqa: BLE001
            failures.append((f"parser {slot}", repr(error)))
        counts[f"parser {slot}"] = turns

    threads = [threading.Thread(target=reader, args=(slot,)) for slot in range(8)]
    threads += [threading.Thread(target=parser, args=(slot,)) for slot in range(3)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    print("thread iterations:", json.dumps(counts, sort_keys=True))
    assert failures == []
    assert len(counts) == len(threads)
    assert all(turns > 0 for turns in counts.values()), counts
    # The shared tree is unchanged after all of it, and the input strings, which
    # every parse shared and whose last holders may have gone on any thread, are
    # referenced exactly as before once those releases are applied (on the next
    # entry into the module).
    assert tree_of(shared) == reference["tree"]
    gc.collect()
    Node("flush")
    assert [sys.getrefcount(SHARED_DOC), sys.getrefcount(OTHER_DOC)] == inputs_before


# ---------------------------------------------------------------------------
# A million levels deep
# ---------------------------------------------------------------------------

DEPTH = 1_000_000

# Runs every API over a chain of DEPTH elements named "a" whose innermost holds the
# text "x", and prints one line per check. Each check prints its result or the
# name of the Python exception it raised.
DEEP_SCRIPT = textwrap.dedent(
    """
    import gc
    import sys
    import vorlane
    from vorlane import Node, read_string, write_string

    DEPTH = {depth}
    SOURCE = {source!r}


    def report(label, compute):
        try:
            value = compute()
        except Exception as error:
            value = "raised " + type(error).__name__
        print(label, value, flush=True)


    def walk(node):
        count = 1
        while True:
            children = node.children
            if not children:
                return count, node
            assert len(children) == 1
            node = children[0]
            count += 1


    def printout_matches(printout):
        position = 0
        for level in range(DEPTH - 1):
            indent = " " * (2 * level % 256)
            piece = indent + "Name: a\\n" + indent + "Children:\\n" + indent
            if not printout.startswith(piece, position):
                return "differs at level %d" % level
            position += len(piece)
        indent = " " * (2 * (DEPTH - 1) % 256)
        leaf = indent + "Name: a\\n" + indent + "Text: x"
        if not printout.startswith(leaf, position):
            return "differs at the innermost node"
        return printout[position + len(leaf):] == "\\n" * (DEPTH - 1)


    def dict_walk(value):
        count = 1
        while value["children"]:
            assert value["name"] == "a" and value["attrs"] == {{}} and value["text"] is None
            assert len(value["children"]) == 1
            value = value["children"][0]
            count += 1
        return count, value["name"], value["text"]


    if SOURCE == "parsed":
        root = read_string("<a>" * DEPTH + "x" + "</a>" * DEPTH, "a")
    else:
        root = Node("a", text="x")
        for _ in range(DEPTH - 1):
            root = Node("a", children=[root])
    depth, deepest = walk(root)
    print("depth", depth, flush=True)
    print("deepest", deepest.name, deepest.text, deepest.attrs, deepest.children, flush=True)
    expected_xml = "<a>\\n" * (DEPTH - 1) + "<a>x</a>" + "\\n</a>" * (DEPTH - 1)
    written = [None]

    def write():
        written[0] = write_string(root, indent=0, default_xml_def=False)
        return written[0] == expected_xml

    report("write_string", write)
    report("reread", lambda: walk(read_string(written[0], "a"))[0])
    del written[0]
    report("search_by_name", lambda: len(root.search_by_name("a")))
    report("search_by_text", lambda: root.search_by_text("x") == [deepest])
    report("search_limited", lambda: len(root.search(vorlane.SearchType.Tag, "a", 9)))
    report("search_by_attr", lambda: root.search_by_attr("k"))
    exported = [None]

    def export():
        exported[0] = root.to_dict()
        return dict_walk(exported[0])

    report("to_dict", export)

    def import_back():
        copy = Node.from_dict(exported[0])
        count, innermost = walk(copy)
        return count, innermost.text, copy is not root

    report("from_dict", import_back)
    del exported[0]
    report("str", lambda: printout_matches(str(root)))
    report("repr", lambda: repr(deepest))
    del root, deepest
    gc.collect()
    print("released", walk(read_string("<a><a>y</a></a>", "a"))[0], flush=True)
    """
)

DEEP_EXPECTED = [
    f"depth {DEPTH}",
    "deepest a x {} []",
    "write_string True",
    f"reread {DEPTH}",
    f"search_by_name {DEPTH}",
    "search_by_text True",
    "search_limited 10",
    "search_by_attr []",
    f"to_dict ({DEPTH}, 'a', 'x')",
    f"from_dict ({DEPTH}, 'x', True)",
    "str True",
    "repr Node(a)",
    "released 2",
]


@pytest.mark.parametrize("source", ["parsed", "built"])
def test_million_levels_through_every_call(source):
    completed = run_python(DEEP_SCRIPT.format(depth=DEPTH, source=source), timeout=900)
    assert completed.returncode == 0, completed.stderr[-3000:]
    assert completed.stdout.splitlines() == DEEP_EXPECTED


def test_deep_printout_check_matches_the_printer():
    """The streamed comparison used by the deep script agrees with the printer on a
    chain deep enough for the indentation to wrap at 256."""
    depth = 300
    root = Node("a", text="x")
    for _ in range(depth - 1):
        root = Node("a", children=[root])
    expected = []
    for level in range(depth - 1):
        indent = " " * (2 * level % 256)
        expected.append(indent + "Name: a\n" + indent + "Children:\n" + indent)
    indent = " " * (2 * (depth - 1) % 256)
    expected.append(indent + "Name: a\n" + indent + "Text: x" + "\n" * (depth - 1))
    assert str(root) == "".join(expected)


@pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime reserves terabytes of address space and aborts on huge allocations"
)
def test_million_levels_indented_output_fails_cleanly():
    """Indented output of a million levels needs about two terabytes: with the
    address space limited, write_string raises MemoryError and the process goes on."""
    script = textwrap.dedent(
        f"""
        import resource
        try:
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        except (ValueError, OverflowError):
            pass  # a 32-bit process, whose address space is smaller anyway
        import vorlane
        root = vorlane.read_string("<a>" * {DEPTH} + "</a>" * {DEPTH}, "a")
        try:
            vorlane.write_string(root)
        except MemoryError:
            print("MemoryError")
        print(vorlane.write_string(vorlane.Node("after"), default_xml_def=False))
        """
    )
    completed = run_python(script)
    assert completed.returncode == 0, completed.stderr[-3000:]
    assert completed.stdout.splitlines() == ["MemoryError", "<after/>"]
