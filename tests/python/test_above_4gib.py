"""A real document larger than 4 GiB, whose attribute maps take the layout that
keeps full-width spans: elements past the 4 GiB offset read through read_string
and read_file, their attributes through the getters, the searches, the printer,
the dictionary form and the writer, and an error reported at an offset above
4 GiB. Slow; x86_64 only, and skipped when the machine has too little memory
available (MemAvailable in /proc/meminfo) for the read."""
import os
import platform
import sys
import tempfile

import pytest

import vorlane
from vorlane import SearchType
from tree_helpers import tree_of

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        platform.machine() != "x86_64" or sys.maxsize < 1 << 32, reason="a document above 4 GiB needs x86_64"
    ),
]

GIB = 1 << 30
# The attributes of one element in no sorted order, with a hash index (more than 16).
WIDE = {f"k{(index * 37) % 101:03d}": f"v{index}" for index in range(20)}
# The part after the padding, all of it past 4 GiB. ASCII only: read_string then
# reads the str's own bytes instead of encoding a copy.
ITEMS = (
    '<items count="3">'
    '<item id="1" kind="plain" note="a &lt; b" utf="&#xE9;&#x20AC;"/>'
    "<item id='2' kind='odd' empty=''/>"
    '<group name="g"><item id="3" kind="plain" '
    + " ".join(f'{key}="{value}"' for key, value in WIDE.items())
    + ">t &amp; m</item></group></items>"
)
HEAD = '<?xml version="1.0"?>\n<doc id="top"><before n="0" note="x &amp; y"/>\n<!--'
# Comment bytes, dropped by the reader: the padding that puts ITEMS past 4 GiB, made
# of 64 chunks of 64 MiB (made when a test runs, not when the file is collected).
PAD_CHUNK_CHARS = 64 << 20
PAD_CHUNKS = 4 * GIB // PAD_CHUNK_CHARS
BAD = '<bad k="1" k="2"/>'
TAIL = f"-->\n{ITEMS}</doc>\n{BAD}<late/>\n"
SIZE = len(HEAD) + PAD_CHUNKS * PAD_CHUNK_CHARS + len(TAIL)
ITEMS_OFFSET = SIZE - len(TAIL) + len("-->\n")
DUPLICATE_OFFSET = SIZE - len(BAD) - len("<late/>\n") + BAD.index('k="2"')

# What each read needs, from the peak resident size measured on x86_64 with CPython
# 3.11 (plain build, and under the sanitizers): read_string holds the str (4.0 GiB)
# and the reader's index and nodes, 4.1 GiB (4.7 GiB sanitized); read_file the bytes
# it read, 4.1 GiB (4.9 GiB), and the file, 4.0 GiB of memory when it is in /dev/shm.
NEEDED_BYTES = {"read_string": 5 * GIB, "read_file": 19 * GIB // 2}


def available_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def read_document_string():
    document = "".join([HEAD, *["x" * PAD_CHUNK_CHARS] * PAD_CHUNKS, TAIL])
    assert len(document) == SIZE
    # Offsets above 4 GiB in an error too; the read shares the str with the next one.
    with pytest.raises(ValueError) as raised:
        vorlane.read_string(document, "late")
    assert str(raised.value) == f"malformed XML at byte {DUPLICATE_OFFSET}: duplicate attribute 'k'"
    location = (raised.value.offset, raised.value.lineno, raised.value.colno)
    assert location == (DUPLICATE_OFFSET, 5, BAD.index('k="2"') + 1)
    # The traceback holds this frame and so the str: gone with it, not at a later collection.
    del raised
    return vorlane.read_string(document, "doc")


def read_document_file(tmp_path):
    # In /dev/shm (memory) the file is written in seconds, not at the pace of the disk.
    directory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else tmp_path
    descriptor, path = tempfile.mkstemp(suffix=".xml", dir=directory)
    try:
        with open(descriptor, "w", encoding="ascii") as file:
            file.write(HEAD)
            chunk = "x" * PAD_CHUNK_CHARS
            for _ in range(PAD_CHUNKS):
                file.write(chunk)
            file.write(TAIL)
        assert os.path.getsize(path) == SIZE
        return vorlane.read_file(path, "doc")
    finally:
        os.unlink(path)


@pytest.mark.parametrize("read", ["read_string", "read_file"])
def test_attributes_past_four_gib(read, tmp_path):
    available = available_bytes()
    if available < NEEDED_BYTES[read]:
        pytest.skip(f"{read} of {SIZE} bytes needs {NEEDED_BYTES[read] / GIB:.1f} GiB, {available / GIB:.1f} available")
    assert ITEMS_OFFSET > 4 * GIB
    root = read_document_string() if read == "read_string" else read_document_file(tmp_path)

    assert root.attrs == {"id": "top"}
    before, items = root.children
    assert before.attrs == {"n": "0", "note": "x & y"}
    first, second, group = items.children
    wide = group.children[0]
    assert items.attrs == {"count": "3"}
    assert first.attrs == {"id": "1", "kind": "plain", "note": "a < b", "utf": "\xe9\u20ac"}
    assert second.attrs == {"id": "2", "kind": "odd", "empty": ""}
    assert wide.attrs == {"id": "3", "kind": "plain", **WIDE}
    assert group.attrs == {"name": "g"}
    assert [node.attrs["id"] for node in root.search_by_attr("kind")] == ["1", "2", "3"]
    assert [node.name for node in root.search(SearchType.Attr, "note")] == ["before", "item"]
    assert [node.attrs["id"] for node in items.search_by_attr(next(iter(WIDE)))] == ["3"]
    assert items.search_by_attr("missing") == []

    # Past 4 GiB the subtree reads exactly as the same elements in a small document.
    small = vorlane.read_string(ITEMS, "items")
    assert tree_of(items) == tree_of(small)
    for node, alone in [(first, small.children[0]), (wide, small.children[2].children[0])]:
        assert list(node.attrs) == list(alone.attrs)
        assert str(node) == str(alone)
    assert items.to_dict() == small.to_dict()
    written = vorlane.write_string(items, indent=2, default_xml_def=False)
    assert written == vorlane.write_string(small, indent=2, default_xml_def=False)
    assert written.startswith('<items count="3">\n  <item id="1" kind="plain" note="a &lt; b" utf="\xe9\u20ac"/>\n')
    out = tmp_path / "items.xml"
    vorlane.write_file(items, str(out), indent=2, default_xml_def=False)
    assert out.read_text(encoding="utf-8") == written
    assert tree_of(vorlane.read_string(written, "items")) == tree_of(items)
