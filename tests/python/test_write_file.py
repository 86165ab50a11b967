"""write_file's files, round trips through the reader, and the interpreter lock
released while large trees are written."""

import os
import re
import stat

import pytest

import vorlane
from vorlane import Node
from tree_helpers import progress_during, tree_of
from write_cases import DECLARATION, catalog


def wide_tree():
    """Over 8192 bytes in total, every piece small."""
    return Node(
        "rows",
        {"n": "300"},
        [Node("row", {"id": str(index), "v": f"a&b<{index}>"}, text=f"text {index} & more") for index in range(300)],
    )


def big_pieces_tree():
    """Single pieces around and above the file buffer's 8192 bytes."""
    return Node(
        "big",
        {"long": "q\"" * 6000},
        [
            Node("t8191", text="x" * 8191),
            Node("t8192", text="y" * 8192),
            Node("t8193", text="z" * 8193),
            Node("t20000", text="w" * 20000),
            Node("escaped", text="<&>" * 7000),
            Node("n" * 9000, {"k" * 9000: "v" * 9000}),
            Node("utf8", text="\u00e9\u65e5\U0001f600" * 3000),
        ],
    )


def chain(depth):
    """Nested `depth` levels: at 255 spaces a level, the deepest lines are indented
    by more than the file buffer holds."""
    node = Node("leaf", text="t")
    for _ in range(depth):
        node = Node("d", children=[node, Node("s")])
    return node


FILE_TREES = [
    pytest.param(catalog, id="catalog"),
    pytest.param(lambda: Node("r"), id="bare"),
    pytest.param(wide_tree, id="wide"),
    pytest.param(big_pieces_tree, id="big-pieces"),
    pytest.param(lambda: Node("r", text="x" * 8152), id="declaration-fills-buffer"),
    pytest.param(lambda: Node("r", children=[
        Node("pad", text="x" * shift) for shift in range(8100, 8200, 3)] * 2 + [Node("tag", {"key": "v"})] * 700),
        id="tags-at-every-buffer-offset"),
    pytest.param(lambda: Node("r", children=[
        Node("a" * (1 + key % 17), {"k" * key: "v" * value + extra}, text="t" * value + extra)
        for key in range(1, 18) for value in range(17) for extra in ("", "\u00e9", "&", "\u65e5\"")]),
        id="short-strings-of-every-length"),
    pytest.param(lambda: chain(40), id="deep-indentation"),
    pytest.param(lambda: vorlane.read_string(
        "<r a='1'>" + "<c k='&amp;'>text &lt; here</c>" * 2000 + "</r>", "r"), id="parsed"),
]


class TestWriteFile:
    @pytest.mark.parametrize("make_tree", FILE_TREES)
    @pytest.mark.parametrize(
        "args",
        [
            pytest.param((), id="defaults"),
            pytest.param((0, False), id="flat"),
            pytest.param((3, True), id="3"),
            pytest.param((255, True), id="255"),
        ],
    )
    def test_file_equals_string(self, make_tree, args, tmp_path):
        tree = make_tree()
        path = tmp_path / "out.xml"
        assert vorlane.write_file(tree, str(path), *args) is None
        assert path.read_bytes() == vorlane.write_string(tree, *args).encode("utf-8")

    def test_big_pieces_written_whole(self, tmp_path):
        path = tmp_path / "out.xml"
        vorlane.write_file(big_pieces_tree(), str(path), 0, False)
        content = path.read_text(encoding="utf-8")
        assert "<t20000>" + "w" * 20000 + "</t20000>" in content
        assert ' long="' + "q&quot;" * 6000 + '"' in content
        assert "<" + "n" * 9000 + " " + "k" * 9000 + '="' + "v" * 9000 + '"/>' in content

    def test_truncates_existing_file(self, tmp_path):
        path = tmp_path / "out.xml"
        path.write_bytes(b"old content " * 10_000)
        path.chmod(0o600)
        vorlane.write_file(Node("r"), str(path))
        assert path.read_bytes() == (DECLARATION + "<r/>").encode()
        assert stat.S_IMODE(path.stat().st_mode) == 0o600

    @pytest.mark.parametrize("mask", [0o022, 0o077, 0o000, 0o137])
    def test_creates_missing_file_with_umask(self, mask, tmp_path):
        path = tmp_path / "new.xml"
        old_mask = os.umask(mask)
        try:
            vorlane.write_file(Node("r"), str(path))
        finally:
            os.umask(old_mask)
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~mask
        assert path.read_bytes() == (DECLARATION + "<r/>").encode()

    def test_missing_directory(self, tmp_path):
        message = "No such file or directory (os error 2)"
        with pytest.raises(FileNotFoundError, match=f"^{re.escape(message)}$") as raised:
            vorlane.write_file(Node("r"), str(tmp_path / "nowhere" / "out.xml"))
        error = raised.value
        assert error.args == (message,)
        assert (error.errno, error.strerror, error.filename) == (None, None, None)
        assert os.listdir(tmp_path) == []

    def test_path_is_directory(self, tmp_path):
        message = "Is a directory (os error 21)"
        with pytest.raises(IsADirectoryError, match=f"^{re.escape(message)}$") as raised:
            vorlane.write_file(Node("r"), str(tmp_path))
        assert raised.value.errno is None

    def test_component_not_a_directory(self, tmp_path):
        plain = tmp_path / "plain"
        plain.write_text("keep")
        message = "Not a directory (os error 20)"
        with pytest.raises(NotADirectoryError, match=f"^{re.escape(message)}$"):
            vorlane.write_file(Node("r"), str(plain / "out.xml"))
        assert plain.read_text() == "keep"

    @pytest.mark.parametrize("tree", [pytest.param(Node("r"), id="small"), pytest.param(wide_tree(), id="wide")])
    def test_write_error_reported(self, tree):
        if not os.path.exists("/dev/full"):
            pytest.skip("this system has no /dev/full")
        message = "No space left on device (os error 28)"
        with pytest.raises(OSError, match=f"^{re.escape(message)}$") as raised:
            vorlane.write_file(tree, "/dev/full")
        assert type(raised.value) is OSError
        assert raised.value.errno is None

    def test_nul_in_path_creates_nothing(self, tmp_path):
        message = "file name contained an unexpected NUL byte"
        with pytest.raises(OSError, match=f"^{re.escape(message)}$") as raised:
            vorlane.write_file(Node("r"), str(tmp_path / "a\0b.xml"))
        assert type(raised.value) is OSError
        assert (raised.value.errno, raised.value.filename) == (None, None)
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize(
        "args, error",
        [
            pytest.param((Node("r"), 4294967296), OverflowError, id="indent-too-large"),
            pytest.param((Node("r"), -1), OverflowError, id="indent-negative"),
            pytest.param((Node("r"), 2.5), TypeError, id="indent-float"),
            pytest.param((Node("r"), 4, 1), TypeError, id="flag-int"),
            pytest.param(({"name": "r"},), TypeError, id="node-dict"),
        ],
    )
    def test_argument_error_leaves_file_untouched(self, args, error, tmp_path):
        existing = tmp_path / "existing.xml"
        existing.write_bytes(b"<keep/>")
        missing = tmp_path / "missing.xml"
        node, *rest = args
        with pytest.raises(error):
            vorlane.write_file(node, str(existing), *rest)
        with pytest.raises(error):
            vorlane.write_file(node, str(missing), *rest)
        assert existing.read_bytes() == b"<keep/>"
        assert not missing.exists()


ROUND_TRIP_DOCUMENTS = [
    pytest.param(
        "<catalog id='7'><book lang='en'>Tom &amp; Jerry's</book><shelf/>"
        "<box>a&lt;b<item note='x&#9;y&quot;z'/></box></catalog>",
        "catalog",
        id="catalog",
    ),
    pytest.param("<a>x<b/>y<c>z</c>w</a>", "a", id="mixed-content"),
    pytest.param("<a> <![CDATA[ <x> & ]]> </a>", "a", id="cdata"),
    pytest.param("<a t='l1&#10;l2&#13;&#9;' u='&lt;&gt;&amp;&quot;&apos;' v=''/>", "a", id="attribute-escapes"),
    pytest.param("<a>line1\nline2\r\n\tline3</a>", "a", id="text-whitespace"),
    pytest.param("<r>\u00e9&#x1F600;<\u65e5 \u043a='\u00fc'>\u00a0x\u00a0</\u65e5></r>", "r", id="non-ascii"),
    pytest.param("<doc><r><r>inner</r><s/></r></doc>", "r", id="nested-same-name"),
    pytest.param("<a>" * 60 + "deep" + "</a>" * 60, "a", id="sixty-levels"),
    pytest.param(
        "<recs>" + "".join(
            f"<rec id='{i}' a='{i % 3}' b='b&amp;{i}' c=\"it's\">v{i} &lt; {i + 1}<sub n='{i}'/></rec>"
            for i in range(500)
        ) + "</recs>",
        "recs",
        id="records",
    ),
]


class TestRoundTrip:
    @pytest.mark.parametrize("document, root_tag", ROUND_TRIP_DOCUMENTS)
    @pytest.mark.parametrize(
        "args", [pytest.param((), id="defaults"), pytest.param((0, False), id="flat"), pytest.param((2, True), id="2")]
    )
    def test_read_write_read(self, document, root_tag, args, tmp_path):
        first = vorlane.read_string(document, root_tag)
        written = vorlane.write_string(first, *args)
        assert tree_of(vorlane.read_string(written, root_tag)) == tree_of(first)
        path = tmp_path / "out.xml"
        vorlane.write_file(first, str(path), *args)
        assert tree_of(vorlane.read_file(str(path), root_tag)) == tree_of(first)

    def test_constructed_tree_round_trip(self):
        tree = Node(
            "r",
            {"a": "\t<&>\"'\r\n", "b": "\u00e9"},
            [Node("c", text="x < y & z", children=[Node("d", {"k": "v"})]), Node("e", text="'\"")],
            text="top",
        )
        again = vorlane.read_string(vorlane.write_string(tree), "r")
        assert tree_of(again) == tree_of(tree)


@pytest.fixture(scope="module")
def large_tree():
    """Over 30 MB of output from few nodes with long texts that need escaping, so
    that rendering, which runs without the interpreter lock, dominates a write."""
    chunk = "fish & chips <with> \"sauce\" and 'salt' " * 8_000
    return Node("big", children=[Node("part", {"n": str(index)}, text=chunk) for index in range(100)])


class TestThreads:
    @pytest.mark.slow
    def test_other_thread_runs_during_write_string(self, large_tree):
        written, notes = progress_during(lambda: vorlane.write_string(large_tree))
        assert len(written) > 30_000_000
        assert notes >= 10

    @pytest.mark.slow
    def test_other_thread_runs_during_write_file(self, large_tree, tmp_path):
        path = tmp_path / "large.xml"
        result, notes = progress_during(lambda: vorlane.write_file(large_tree, str(path)))
        assert result is None
        assert path.stat().st_size > 30_000_000
        assert notes >= 10
