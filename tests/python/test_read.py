"""read_string: the trees and the reader's messages of documents read alike by both index
builders, quote-dense documents, texts trimmed at both ends, and the str read."""

import re

import pytest

import vorlane
from read_cases import READ_CASES, READ_ERRORS
from tree_helpers import BUILDERS, element, tree_of, with_builder


# A prefix of records with four double-quoted attributes each makes the sample pick
# the bitmap builder for whatever follows, as any attribute-heavy export does.
QUOTE_DENSE_ROWS = "".join(f'<row id="{i}" a="1" b="2" c="3"/>' for i in range(20))


@pytest.mark.parametrize(
    "document, root_tag, expected",
    [
        pytest.param(
            f"<r>{QUOTE_DENSE_ROWS}<note>Bob's file</note><x/></r>",
            "note",
            element("note", text="Bob's file"),
            id="apostrophe-before-sibling",
        ),
        pytest.param(
            f"<r>{QUOTE_DENSE_ROWS}<p>it's <b/> Bob's</p></r>",
            "p",
            element("p", text="it's  Bob's", children=[element("b")]),
            id="apostrophes-around-child",
        ),
        pytest.param(
            '<r a0="0" a1="1" a2="2" a3="3" a4="4" a5="5">Tom\'s</r>',
            "r",
            element("r", {f"a{i}": str(i) for i in range(6)}, "Tom's"),
            id="six-attributes-then-apostrophe",
        ),
    ],
)
def test_quote_dense_documents_read_like_any_other(document, root_tag, expected):
    assert document[:4096].count('"') > 5 * max(document[:4096].count("<"), 1)
    assert tree_of(vorlane.read_string(document, root_tag)) == expected


# Ends of a one-piece text: visible ASCII (kept as it is), ASCII white space, and
# white space or letters outside ASCII, whose first or last byte is not ASCII.
TEXT_ENDS = [
    pytest.param("", "", id="bare"),
    pytest.param(" ", "", id="space"),
    pytest.param("\t\r\n", "", id="control-space"),
    pytest.param("\u00a0", "", id="nbsp"),
    pytest.param("\u3000", "", id="ideographic-space"),
    pytest.param("\u0085", "", id="next-line"),
    pytest.param("~", "~", id="tilde"),
    pytest.param("!", "!", id="exclamation"),
    pytest.param("\x7f", "\x7f", id="delete"),
    pytest.param("\u00e9", "\u00e9", id="e-acute"),
]


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("core", ["x", "x y", "\u65e5"])
@pytest.mark.parametrize("head, kept_head", TEXT_ENDS)
@pytest.mark.parametrize("tail, kept_tail", TEXT_ENDS)
def test_one_piece_text_trimmed_at_both_ends(core, head, kept_head, tail, kept_tail, builder):
    document, _ = with_builder(f"<a>{head}{core}{tail}</a><!-- after -->", builder)
    assert vorlane.read_string(document, "a").text == kept_head + core + kept_tail


class TestReadString:
    @pytest.mark.parametrize("builder", BUILDERS)
    @pytest.mark.parametrize("document, root_tag, expected", READ_CASES)
    def test_tree(self, document, root_tag, expected, builder):
        text, _ = with_builder(document, builder)
        assert tree_of(vorlane.read_string(text, root_tag)) == expected

    @pytest.mark.parametrize("builder", BUILDERS)
    @pytest.mark.parametrize("document, root_tag, template, offset", READ_ERRORS)
    def test_error_message(self, document, root_tag, template, offset, builder):
        text, shift = with_builder(document, builder)
        message = template.format(offset=None if offset is None else offset + shift)
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as raised:
            vorlane.read_string(text, root_tag)
        assert raised.value.args == (message,)

    def test_str_subclass_accepted(self):
        class Text(str):
            pass

        node = vorlane.read_string(Text("<r>x</r>"), Text("r"))
        assert tree_of(node) == element("r", text="x")

    def test_keyword_arguments(self):
        node = vorlane.read_string(root_tag="r", xml_string="<r a='1'/>")
        assert tree_of(node) == element("r", {"a": "1"})

    def test_getters_give_fresh_containers_with_shared_children(self):
        node = vorlane.read_string("<r><a/><b/></r>", "r")
        first, second = node.children, node.children
        assert first is not second
        assert all(x is y for x, y in zip(first, second))
        first.clear()
        assert [child.name for child in node.children] == ["a", "b"]
