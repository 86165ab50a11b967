"""Hardening against leaks: no call and no error path keeps memory or a reference,
over thousands of repetitions. Every test here is marked slow.

Memory is read from /proc/self/statm (resident pages) around loops that repeat one
call thousands of times, together with the interpreter's count of allocated
blocks and the reference counts of the call's arguments.
"""

import ctypes
import gc
import os
import sys

import pytest

from vorlane import Node, SearchType, read_file, read_string, write_file, write_string
from tree_helpers import SANITIZED, fresh, raises

pytestmark = pytest.mark.slow

PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_BYTES


def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc: nothing to trim with
        return None


MALLOC_TRIM = _malloc_trim()


def settled():
    """Resident bytes and allocated interpreter blocks after a full collection.

    Free heap memory is handed back to the system first: memory freed by earlier
    tests would otherwise stay resident and take in a leak without any growth.
    """
    gc.collect()
    if MALLOC_TRIM is not None:
        MALLOC_TRIM(0)
    return resident_bytes(), sys.getallocatedblocks()


# ---------------------------------------------------------------------------
# Leaks
# ---------------------------------------------------------------------------

# Inputs are made a few kilobytes large, so that keeping even one copy of an
# argument or of a result per call shows up in the resident size of the loop.
LONG = "long-" * 200  # 1000 characters
CATALOG = "".join(
    [
        "<?xml version='1.0'?><!DOCTYPE catalog><catalog>",
        *(
            f'<book id="{index}" lang="en &amp; fr" note="{LONG}">'
            f"<title>Title {index} &lt;{LONG}&gt;</title><!-- c --><price>{index}.50</price>"
            f"<![CDATA[{LONG}]]></book>"
            for index in range(4)
        ),
        "</catalog>",
    ]
)
ROOT_TAG = "catalog"
LONG_TAG = "t" * 3000  # a root tag that is copied by the reader on every call
INVALID_UTF8 = CATALOG.encode()[:-20] + b"\xff\xfe" + CATALOG.encode()[-20:]


class LeakWorld:
    """The arguments every leak case uses, built once per module."""

    def __init__(self, directory):
        self.doc = CATALOG
        self.root_tag = fresh(ROOT_TAG)
        self.malformed = CATALOG[:-12] + "</oops></catalog>"
        self.unknown_entity = CATALOG.replace("&amp;", "&nope;", 1)
        self.unclosed = CATALOG[: -len("</catalog>")]
        self.long_tag = LONG_TAG
        self.surrogate = CATALOG[:-10] + "\ud800" + CATALOG[-10:]
        self.as_bytes = CATALOG.encode()
        self.path = str(directory / "catalog.xml")
        self.invalid_path = str(directory / "invalid.xml")
        self.malformed_path = str(directory / "malformed.xml")
        self.missing_path = str(directory / ("missing-" + "m" * 200 + ".xml"))
        self.directory = str(directory)
        self.nul_path = str(directory / "nul\0name.xml")
        self.out_path = str(directory / "out.xml")
        self.out_missing_dir = str(directory / "no-such-dir" / "out.xml")
        with open(self.path, "w", encoding="utf-8") as file:
            file.write(CATALOG)
        with open(self.invalid_path, "wb") as file:
            file.write(INVALID_UTF8)
        with open(self.malformed_path, "w", encoding="utf-8") as file:
            file.write(self.malformed)
        self.parsed = read_string(self.doc, self.root_tag)
        self.book = self.parsed.children[0]
        self.title = self.book.children[0]
        leaf = Node("leaf" + LONG, {"k": LONG, "j": "v"}, None, LONG)
        self.built = Node("built", {"a": LONG}, [leaf, leaf, Node("other", text="t")], "text " + LONG)
        self.dict_form = self.parsed.to_dict()
        self.name_query = fresh("title")
        self.attr_query = fresh("lang")
        self.text_query = self.title.text
        self.attrs = {"key": LONG, "other": "value"}
        self.children = [self.book, self.title]
        self.children_tuple = (self.book, self.title)
        self.name = "name-" + LONG
        self.text = "text-" + LONG
        self.bad_attrs = {"key": LONG, "number": 1}
        self.bad_children = [self.book, 1]
        self.bad_dict_name = {"name": 1, "attrs": {}, "children": []}
        self.bad_dict_child = {"name": "a", "attrs": {"k": LONG}, "children": [{"attrs": {}, "children": []}]}
        self.bad_dict_key = {"name": "a", "attrs": {}, "children": [], 1: "x"}
        self.not_a_dict = [("name", "a")]
        self.empty_dict = {}

    def watched(self):
        """Every argument object whose reference count must not move, by name."""
        return sorted(vars(self).items())


class RaisingSequence:
    """A sequence whose iteration fails part way through."""

    def __init__(self, node):
        self.node = node

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 0:
            return self.node
        raise RuntimeError("iteration failed")


def check_tree(node):
    assert node.name == ROOT_TAG and len(node.children) == 4


# Each case: (id, one call taking the LeakWorld). A case that must fail checks the
# exact exception type; one that succeeds checks a little of its result.
LEAK_CASES = [
    # read_string
    ("read_string", lambda w: check_tree(read_string(w.doc, w.root_tag))),
    ("read_string-keywords", lambda w: check_tree(read_string(root_tag=w.root_tag, xml_string=w.doc))),
    ("read_string-malformed", lambda w: raises(ValueError, read_string, w.malformed, w.root_tag)),
    ("read_string-unknown-entity", lambda w: raises(ValueError, read_string, w.unknown_entity, w.root_tag)),
    ("read_string-unclosed", lambda w: raises(ValueError, read_string, w.unclosed, w.root_tag)),
    ("read_string-root-not-found", lambda w: raises(ValueError, read_string, w.doc, w.long_tag)),
    ("read_string-bytes", lambda w: raises(TypeError, read_string, w.as_bytes, w.root_tag)),
    ("read_string-root-tag-not-str", lambda w: raises(TypeError, read_string, w.doc, w.as_bytes)),
    ("read_string-missing-argument", lambda w: raises(TypeError, read_string, w.doc)),
    ("read_string-unknown-keyword", lambda w: raises(TypeError, read_string, w.doc, w.root_tag, extra=w.doc)),
    ("read_string-surrogate", lambda w: raises(UnicodeEncodeError, read_string, w.surrogate, w.root_tag)),
    # read_file
    ("read_file", lambda w: check_tree(read_file(w.path, w.root_tag))),
    ("read_file-missing", lambda w: raises(FileNotFoundError, read_file, w.missing_path, w.long_tag)),
    ("read_file-directory", lambda w: raises(IsADirectoryError, read_file, w.directory, w.root_tag)),
    ("read_file-nul-in-path", lambda w: raises(OSError, read_file, w.nul_path, w.root_tag)),
    ("read_file-invalid-utf8", lambda w: raises(ValueError, read_file, w.invalid_path, w.root_tag)),
    ("read_file-malformed", lambda w: raises(ValueError, read_file, w.malformed_path, w.root_tag)),
    ("read_file-root-not-found", lambda w: raises(ValueError, read_file, w.path, w.long_tag)),
    ("read_file-path-not-str", lambda w: raises(TypeError, read_file, w.as_bytes, w.root_tag)),
    # write_string
    ("write_string", lambda w: write_string(w.parsed).startswith("<?xml")),
    ("write_string-options", lambda w: write_string(w.built, indent=2, default_xml_def=False)),
    ("write_string-not-a-node", lambda w: raises(TypeError, write_string, w.attrs)),
    ("write_string-negative-indent", lambda w: raises(OverflowError, write_string, w.parsed, -1)),
    ("write_string-huge-indent", lambda w: raises(OverflowError, write_string, w.parsed, 1 << 32)),
    ("write_string-indent-not-int", lambda w: raises(TypeError, write_string, w.parsed, w.name)),
    ("write_string-bad-declaration-flag", lambda w: raises(TypeError, write_string, w.parsed, 2, 1)),
    # write_file
    ("write_file", lambda w: write_file(w.parsed, w.out_path)),
    ("write_file-options", lambda w: write_file(w.built, w.out_path, 0, False)),
    ("write_file-missing-directory", lambda w: raises(FileNotFoundError, write_file, w.parsed, w.out_missing_dir)),
    ("write_file-nul-in-path", lambda w: raises(OSError, write_file, w.parsed, w.nul_path)),
    ("write_file-not-a-node", lambda w: raises(TypeError, write_file, w.doc, w.out_path)),
    ("write_file-path-not-str", lambda w: raises(TypeError, write_file, w.parsed, w.as_bytes)),
    # getters
    ("name", lambda w: (w.title.name, w.built.name)),
    ("text", lambda w: (w.title.text, w.built.text, w.parsed.text)),
    ("attrs", lambda w: (w.book.attrs, w.built.attrs, w.title.attrs)),
    ("children", lambda w: (w.parsed.children, w.built.children, w.title.children)),
    ("getter-assignment", lambda w: raises(AttributeError, setattr, w.book, "name", w.name)),
    # searches
    ("search_by_name", lambda w: w.parsed.search_by_name(w.name_query)),
    ("search_by_attr", lambda w: w.parsed.search_by_attr(w.attr_query, 1)),
    ("search_by_text", lambda w: w.parsed.search_by_text(w.text_query)),
    ("search", lambda w: [w.parsed.search(by, w.name_query, -1) for by in (SearchType.Tag, SearchType.Attr, SearchType.Text)]),
    ("search-built", lambda w: w.built.search_by_attr("k")),
    ("search-query-not-str", lambda w: raises(TypeError, w.parsed.search_by_name, w.as_bytes)),
    ("search-by-not-search-type", lambda w: raises(TypeError, w.parsed.search, w.name, w.name_query)),
    ("search-depth-not-int", lambda w: raises(TypeError, w.parsed.search_by_text, w.text_query, w.name)),
    ("search-depth-overflow", lambda w: raises(OverflowError, w.parsed.search_by_attr, w.attr_query, 1 << 70)),
    ("search-missing-argument", lambda w: raises(TypeError, w.parsed.search, SearchType.Tag)),
    # dictionary conversion
    ("to_dict", lambda w: w.parsed.to_dict()),
    ("to_dict-built", lambda w: w.built.to_dict()),
    ("from_dict", lambda w: Node.from_dict(w.dict_form)),
    ("from_dict-empty", lambda w: raises(ValueError, Node.from_dict, w.empty_dict)),
    ("from_dict-not-a-dict", lambda w: raises(TypeError, Node.from_dict, w.not_a_dict)),
    ("from_dict-bad-name", lambda w: raises(TypeError, Node.from_dict, w.bad_dict_name)),
    ("from_dict-bad-child", lambda w: raises(ValueError, Node.from_dict, w.bad_dict_child)),
    ("from_dict-bad-key", lambda w: raises(TypeError, Node.from_dict, w.bad_dict_key)),
    # printer
    ("str", lambda w: (str(w.parsed), str(w.built))),
    ("repr", lambda w: (repr(w.parsed), repr(w.built))),
    ("__to_string", lambda w: getattr(w.parsed, "__to_string")(4)),
    ("__to_string-too-large", lambda w: raises(OverflowError, getattr(w.parsed, "__to_string"), 300)),
    ("__to_string-not-int", lambda w: raises(TypeError, getattr(w.parsed, "__to_string"), w.name)),
    # constructor
    ("Node", lambda w: Node(w.name, w.attrs, w.children, w.text)),
    ("Node-tuple-children", lambda w: Node(name=w.name, children=w.children_tuple)),
    ("Node-name-none", lambda w: raises(TypeError, Node, None, w.attrs)),
    ("Node-bad-attr-value", lambda w: raises(TypeError, Node, w.name, w.bad_attrs)),
    ("Node-children-str", lambda w: raises(TypeError, Node, w.name, None, w.text)),
    ("Node-children-not-sequence", lambda w: raises(TypeError, Node, w.name, None, w.attrs)),
    ("Node-bad-child", lambda w: raises(TypeError, Node, w.name, w.attrs, w.bad_children, w.text)),
    ("Node-raising-children", lambda w: raises(RuntimeError, Node, w.name, None, RaisingSequence(w.book))),
    ("Node-too-many-arguments", lambda w: raises(TypeError, Node, w.name, None, None, None, None)),
    ("Node-text-not-str", lambda w: raises(TypeError, Node, w.name, w.attrs, w.children, w.as_bytes)),
]

WARMUP_CALLS = 500
LEAK_CALLS = 20_000
# Each write_file call opens, truncates and writes a file, which is slow on a
# loaded machine; its few kilobytes per call still add up to megabytes.
FILE_WRITE_CALLS = 5_000
# Resident growth allowed over the calls of one case. Every case above handles a
# few kilobytes per call, so keeping anything of one call would add megabytes.
RESIDENT_SLACK = 3 * MIB


def block_slack(calls):
    """Allocated interpreter blocks allowed to remain: a leaked object per call
    would leave `calls` of them."""
    return calls // 10


def calls_for(name):
    return FILE_WRITE_CALLS if name.startswith("write_file") else LEAK_CALLS


@pytest.fixture(scope="module")
def leak_world(tmp_path_factory):
    return LeakWorld(tmp_path_factory.mktemp("leaks"))


@pytest.mark.parametrize(
    "call, calls", [pytest.param(call, calls_for(name), id=name) for name, call in LEAK_CASES]
)
def test_repeated_call_leaks_nothing(leak_world, call, calls, request):
    for _ in range(WARMUP_CALLS):
        call(leak_world)
    watched = leak_world.watched()
    gc.collect()  # what an earlier test left in reference cycles goes first
    counts_before = [sys.getrefcount(value) for _, value in watched]
    resident_before, blocks_before = settled()
    for _ in range(calls):
        call(leak_world)
    resident_after, blocks_after = settled()
    counts_after = [sys.getrefcount(value) for _, value in watched]
    moved = [
        (name, before, after)
        for (name, _), before, after in zip(watched, counts_before, counts_after)
        if before != after
    ]
    print(
        f"{request.node.callspec.id}: resident {resident_before / MIB:.2f} -> {resident_after / MIB:.2f} MiB,"
        f" blocks {blocks_before} -> {blocks_after}"
    )
    assert moved == []
    if not SANITIZED:
        assert resident_after - resident_before < RESIDENT_SLACK, (resident_before, resident_after)
        assert blocks_after - blocks_before < block_slack(calls), (blocks_before, blocks_after)


def test_leak_check_sees_a_leak(leak_world):
    """The measure used above notices a call that keeps one parsed tree per call,
    even over the smallest number of calls a case makes."""
    calls = min(LEAK_CALLS, FILE_WRITE_CALLS)
    kept = []
    resident_before, blocks_before = settled()
    for _ in range(calls):
        # A fresh copy of the text per call: each kept tree holds its own input.
        kept.append(read_string(leak_world.doc + " ", leak_world.root_tag))
    resident_after, blocks_after = settled()
    if not SANITIZED:
        assert resident_after - resident_before > RESIDENT_SLACK
        assert blocks_after - blocks_before > block_slack(calls)
    kept.clear()
