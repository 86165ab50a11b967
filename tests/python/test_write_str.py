"""write_string renders once, straight into its result str, which starts small and
ASCII and is grown and widened as the output needs: every escaping and every
character class must come out exactly, on both sides of each growth, and when the
width changes only late in the output."""
import copy
import pickle
import sys
import textwrap

import pytest

import vorlane
from tree_helpers import SANITIZED, run_python
from vorlane import Node
from write_cases import DECLARATION

TEXT_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;"}
ATTRIBUTE_ESCAPES = {**TEXT_ESCAPES, "\t": "&#9;", "\r": "&#13;", "\n": "&#10;"}

# The result str starts with this many code units and grows four times over.
FIRST_UNITS = 4096

SPECIALS = ["&", "<", ">", '"', "'", "\t", "\n", "\r", "é", "ÿ", "λ", "€", "😀"]


def escaped(value, table):
    return "".join(table.get(character, character) for character in value)


def leaf(value):
    return Node("e", {"k": value}, text=value)


def leaf_text(value):
    return f'<e k="{escaped(value, ATTRIBUTE_ESCAPES)}">{escaped(value, TEXT_ESCAPES)}</e>'


class TestEscapes:
    @pytest.mark.parametrize("length", [1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49])
    @pytest.mark.parametrize("special", SPECIALS)
    def test_special_at_each_block_edge(self, length, special):
        # Values are read sixteen bytes per step and the rest padded: a replaced or
        # wide character on each side of every block edge.
        for position in sorted({0, 7, 8, 15, 16, 17, 31, 32, length - 1} & set(range(length))):
            value = "r" * position + special + "r" * (length - position - 1)
            written = vorlane.write_string(leaf(value), default_xml_def=False)
            assert written == leaf_text(value), position

    @pytest.mark.parametrize("length", [0, 1, 15, 16, 17, 32, 33])
    def test_value_made_only_of_specials(self, length):
        value = "".join(SPECIALS[index % len(SPECIALS)] for index in range(length))
        assert vorlane.write_string(leaf(value), default_xml_def=False) == leaf_text(value)


def wide_tree(filler, count):
    """A root with `count` children whose texts and values hold `filler`."""
    children = [Node("item", {"n": str(index), "v": filler}, text=filler + str(index)) for index in range(count)]
    return Node("root", {"kind": "wide"}, children=children)


def wide_tree_text(filler, count, indent):
    pad = " " * indent
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<root kind="wide">']
    for index in range(count):
        attrs = f'n="{index}" v="{escaped(filler, ATTRIBUTE_ESCAPES)}"'
        lines.append(f"{pad}<item {attrs}>{escaped(filler + str(index), TEXT_ESCAPES)}</item>")
    lines.append("</root>")
    return "\n".join(lines)


class TestLargeOutputs:
    @pytest.mark.parametrize(
        "filler",
        [
            pytest.param("plain & <text>", id="ascii"),
            pytest.param("café & crème", id="latin-1"),
            pytest.param("λόγος € 名前", id="basic-plane"),
            pytest.param("emoji 😀 & more", id="astral"),
        ],
    )
    def test_large_output_equals_expected_text(self, filler):
        # Past the mebibyte from which a second thread populates the str's pages.
        count = 24_000
        written = vorlane.write_string(wide_tree(filler, count))
        expected = wide_tree_text(filler, count, 4)
        assert len(expected) > 1 << 20
        assert written == expected
        assert max(written) == max(expected)

    @pytest.mark.parametrize("edge", [FIRST_UNITS, FIRST_UNITS * 4])
    @pytest.mark.parametrize("piece", ["&", "é", "€", "😀"])
    def test_piece_across_a_growth(self, edge, piece):
        # An escape or a character of each class written as the str runs out of
        # room: just before, on and just past each of the first two sizes.
        for offset in range(-6, 3):
            text = "x" * (edge + offset - len("<a>")) + piece + "y" * 20
            written = vorlane.write_string(Node("a", text=text), default_xml_def=False)
            assert written == f"<a>{escaped(text, TEXT_ESCAPES)}</a>", offset

    def test_indentation_across_a_growth(self):
        # A run of twenty spaces that starts anywhere from well before the first
        # size to past it.
        for offset in range(-40, 4):
            text = "x" * (FIRST_UNITS + offset - len("<a><b>\n"))
            tree = Node("a", text=text, children=[Node("b", children=[Node("c")])])
            written = vorlane.write_string(tree, indent=10, default_xml_def=False)
            assert written == f"<a>{text}<b>\n{' ' * 20}<c/>\n{' ' * 10}</b>\n</a>", offset

    @pytest.mark.parametrize(
        "late",
        [
            pytest.param(["é"], id="latin-1"),
            pytest.param(["λ"], id="basic-plane"),
            pytest.param(["😀"], id="astral"),
            pytest.param(["é", "λ", "😀"], id="each-in-turn"),
        ],
    )
    def test_width_changes_late(self, late):
        # Megabytes of ASCII before each wider character: what was written is
        # widened where it stands, and the rendering goes on from the element that
        # held the character.
        children = []
        for text in late:
            children += [Node("item", text="plain") for _ in range(50_000)]
            children.append(Node("late", text=text))
        written = vorlane.write_string(Node("root", children=children))
        lines = [DECLARATION + "<root>"]
        for text in late:
            lines += ["    <item>plain</item>"] * 50_000
            lines.append(f"    <late>{text}</late>")
        assert written == "\n".join(lines + ["</root>"])
        assert max(written) == max(late)

    def test_wide_indentation_is_counted(self):
        tree = Node("a", children=[Node("b", children=[Node("c", text="λ")])])
        written = vorlane.write_string(tree, indent=100_000, default_xml_def=False)
        pad = " " * 100_000
        assert written == f"<a>\n{pad}<b>\n{pad}{pad}<c>λ</c>\n{pad}</b>\n</a>"


class TestPlannedLength:
    # A tree read from a document gets a str as long as its text there and a quarter
    # more once the output outgrows the first str; the output is exact whether that
    # is too short, about right or far too long, for a tree read, copied every way,
    # or built, with wider characters coming only after the first str.
    @pytest.mark.parametrize("late", ["", "λ", "λ😀"])
    @pytest.mark.parametrize(
        ("padding", "indent"),
        [("", 4), ("", 100), (f"<!--{'c' * 400}-->", 0)],
        ids=["about-right", "too-short", "far-too-long"],
    )
    def test_output_is_exact(self, late, padding, indent):
        items = [f"x & y {index}" for index in range(5000)] + [f"z{late}"]
        lines = [f"<i>{escaped(item, TEXT_ESCAPES)}</i>" for item in items]
        root = vorlane.read_string(f"<doc><r>{''.join(padding + line for line in lines)}\n</r><tail/></doc>", "r")
        built = Node("r", children=[Node("i", text=item) for item in items])
        expected = "\n".join(["<r>", *(" " * indent + line for line in lines), "</r>"])
        for tree in [root, copy.deepcopy(root), pickle.loads(pickle.dumps(root)), Node.from_dict(root.to_dict()), built]:
            assert vorlane.write_string(tree, indent=indent, default_xml_def=False) == expected


# A parse of a large document first (its freed blocks raise the C allocator's
# threshold for mapping blocks on their own), then write_string: the peak resident
# size may grow by the result and the few mebibytes of pages mapped in ahead of the
# rendering, not by copies of a str that outgrew its block, nor by the room a str
# is given for the length the document promised (far more than the output when the
# document is mostly comments).
PEAK_OF_WRITE = textwrap.dedent(
    """
    import vorlane

    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))

    items = "".join(f'PADDING<item n="{index}" v="caf\u00e9">plain text \u03bb {index}</item>' for index in range(150_000))
    root = vorlane.read_string(f"<doc>{items}</doc>", "doc")
    del items
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from the present size
    before = status("VmRSS")
    text = vorlane.write_string(root)
    print(status("VmHWM") - before, len(text) * 2)
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator copies every block it grows")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="a debug interpreter fills every block it grows")
@pytest.mark.parametrize("padding", ["", f"<!--{'c' * 200}-->"], ids=["plain", "mostly-comments"])
def test_peak_memory_of_a_large_write_is_the_result(padding):
    completed = run_python(PEAK_OF_WRITE.replace("PADDING", padding))
    assert completed.returncode == 0, completed.stderr[-2000:]
    grown, result_bytes = map(int, completed.stdout.split())
    assert result_bytes > 15 << 20
    assert grown <= result_bytes + (3 << 20)


# An estimate that no str can be had for (here, beyond the address space the process
# may still take) is no reason to fail: the str grows from what the output needs.
PLANNED_OUT_OF_REACH = textwrap.dedent(
    """
    import resource
    import vorlane

    items = "".join(f"<!--{'c' * 4000}--><i>\u03bb {index}</i>" for index in range(10_000))
    root = vorlane.read_string(f"<r>{items}</r>", "r")
    del items
    with open("/proc/self/status") as lines:
        mapped = next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (48 << 20), resource.RLIM_INFINITY))
    text = vorlane.write_string(root, default_xml_def=False)
    print(len(text), text.count("\u03bb"))
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves its shadow memory in the address space")
def test_planned_length_out_of_reach():
    completed = run_python(PLANNED_OUT_OF_REACH)
    assert completed.returncode == 0, completed.stderr[-2000:]
    length = len("<r>\n</r>") + sum(len(f"\n    <i>λ {index}</i>") for index in range(10_000))
    assert completed.stdout.split() == [str(length), "10000"]
