"""The two index builders where they differ on purpose, each chosen by the sample of
the document's first bytes."""

import re

import pytest

import vorlane
from tree_helpers import BUILDERS, element, tree_of, with_builder


# Documents that the two index builders treat differently on purpose: (document,
# root tag, outcome under the sequential builder, outcome under the bitmap builder).
# An outcome is a tree, or a pair (message template, offset).
BUILDER_DIFFERENCES = [
    pytest.param(
        "<a>x</a><", "a", ("malformed XML: Unclosed tag at byte {offset}", 8), element("a", text="x"),
        id="lt-in-last-byte",
    ),
    pytest.param(
        "<r/><", "r", ("malformed XML: Unclosed tag at byte {offset}", 4), element("r"), id="lt-after-empty-root"
    ),
    pytest.param(
        "<r></r><!-- x",
        "r",
        ("malformed XML at byte {offset}: unexpected end of document", 13),
        ("malformed XML: Unclosed tag at byte {offset}", 7),
        id="open-comment-after-root",
    ),
    pytest.param(
        "<r><!-- x",
        "r",
        ("malformed XML at byte {offset}: unexpected end of document", 9),
        ("malformed XML: Unclosed tag at byte {offset}", 3),
        id="open-comment-no-gt",
    ),
    pytest.param(
        "<r><!-- a > b",
        "r",
        ("malformed XML at byte {offset}: unexpected end of document", 13),
        ("malformed XML at byte {offset}: unterminated comment", 3),
        id="open-comment-with-gt",
    ),
    pytest.param(
        "<r><![CDATA[x</r>",
        "r",
        ("malformed XML at byte {offset}: unexpected end of document", 17),
        ("malformed XML at byte {offset}: unterminated CDATA section", 3),
        id="open-cdata",
    ),
    pytest.param(
        "<r x='1></r>",
        "r",
        ("malformed XML at byte {offset}: unterminated attribute value", 6),
        ("malformed XML: Unclosed tag at byte {offset}", 0),
        id="open-attribute-quote",
    ),
]


class TestIndexBuilders:
    @staticmethod
    def check_outcome(text, root_tag, outcome, shift):
        if isinstance(outcome[1], dict):
            assert tree_of(vorlane.read_string(text, root_tag)) == outcome
            return
        template, offset = outcome
        message = template.format(offset=None if offset is None else offset + shift)
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            vorlane.read_string(text, root_tag)

    @pytest.mark.parametrize("document, root_tag, sequential, bitmap", BUILDER_DIFFERENCES)
    def test_differences(self, document, root_tag, sequential, bitmap):
        self.check_outcome(document, root_tag, sequential, 0)
        text, shift = with_builder(document, "bitmap")
        self.check_outcome(text, root_tag, bitmap, shift)

    # "<a>x</a><" fails under the sequential builder and reads under the bitmap
    # builder, which shows which builder the sample chose. The probe has three '<'.
    @pytest.mark.parametrize(
        "document, bitmap_chosen",
        [
            pytest.param('<a>' + '"' * 15 + 'x</a><', False, id="ratio-exactly-5"),
            pytest.param('<a>' + '"' * 16 + 'x</a><', True, id="ratio-above-5"),
            pytest.param('<a>' + " " * 5000 + '"' * 100 + 'x</a><', False, id="quotes-beyond-sample"),
            pytest.param('<a>' + '"' * 4000 + "<b/>" * 5000 + "</a><", True, id="tags-beyond-sample"),
            pytest.param("<a>" + "'" * 100 + "x</a><", False, id="apostrophes-not-counted"),
        ],
    )
    def test_builder_choice(self, document, bitmap_chosen):
        if bitmap_chosen:
            assert vorlane.read_string(document, "a").name == "a"
        else:
            last = len(document) - 1
            message = f"malformed XML: Unclosed tag at byte {last}"
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                vorlane.read_string(document, "a")

    # A trailing '<' fails the sequential builder only, which shows the builder that read
    # the document.
    @pytest.mark.parametrize("builder", BUILDERS)
    @pytest.mark.parametrize(
        "document",
        [
            pytest.param('<!DOCTYPE r SYSTEM "<r/>"><r>real</r>', id="element-in-literal"),
            pytest.param("<!DOCTYPE r SYSTEM '><r>fake</r>'><r>real</r>", id="gt-and-element-in-literal"),
            pytest.param("<!DOCTYPE r PUBLIC \"p\" '></'><r>real</r>", id="end-tag-in-literal"),
        ],
    )
    def test_doctype_literals_hold_no_markup(self, document, builder):
        text, _ = with_builder(document, builder)
        assert tree_of(vorlane.read_string(text, "r")) == element("r", text="real")
        if builder == "bitmap":
            assert vorlane.read_string(text + "<", "r").text == "real"
        else:
            with pytest.raises(ValueError, match=re.escape(f"Unclosed tag at byte {len(text)}")):
                vorlane.read_string(text + "<", "r")

    def test_large_quote_dense_document(self):
        records = "".join(
            f'<row id="{i}" a="{i * 2}" b="x{i}" c="&amp;{i}" d="" e="\u00e9"/>' for i in range(20_000)
        )
        document = f"<rows>{records}</rows>"
        assert document[:4096].count('"') > 5 * document[:4096].count("<")
        node = vorlane.read_string(document, "rows")
        children = node.children
        assert len(children) == 20_000
        assert children[12_345].attrs == {
            "id": "12345", "a": "24690", "b": "x12345", "c": "&12345", "d": "", "e": "\u00e9"
        }
