"""read_string over a str's own code units: markup is found among the units of each
width (1, 2 and 4 bytes), next to characters beyond ASCII and at the block boundaries
of the index; trees, searches, written output, errors and their offsets must be those
of the str's UTF-8 form, which the interpreter's cached form reads in place."""
import copy
import pickle
import re
import sys

import pytest

import vorlane
from tree_helpers import fresh, tree_of, with_cached_utf8

# One set of characters per width of str: the first one decides the width, the others
# are the awkward ones of that width (white space beyond ASCII, the last unit, a
# character whose UTF-8 form has bytes that look like continuations).
WIDTHS = {
    "1-byte": ["é", "\u00a0", "\u0085", "\u00ff", "\u0080"],
    "2-byte": ["東", "\u2028", "\u3000", "\uffff", "\u00e9"],
    "4-byte": ["\U0001f600", "\U00010000", "\U0010ffff", "\u00a0", "東"],
}


def boundary_documents(chars):
    """Documents whose markup and non-ASCII characters meet at units 15 to 17, 31 to
    33 and 63 to 65: a character just before, on and after each block boundary."""
    wide, *others = chars
    documents = []
    for boundary in (16, 32, 64):
        for shift in (-1, 0, 1):
            pad = "x" * (boundary + shift - len("<r><a k='"))
            for char in [wide, *others]:
                documents.append(
                    f"<r><a k='{pad}{char}' {char}k=\"{char}\">{pad}{char}<{char}b/>{char} &#x20AC;&#x1F600; {char}"
                    f"<![CDATA[{char}<{pad}]]><!--{char}--></a><{char}{pad}>{char}</{char}{pad}>"
                    f"<t>{char} {pad} {char}</t><t>\u00a0{char}\u0085</t></r>"
                )
    return documents


CASES = [
    pytest.param(document, id=f"{width}-{index}")
    for width, chars in WIDTHS.items()
    for index, document in enumerate(boundary_documents(chars))
]


class TestUnitsTrees:
    @pytest.mark.parametrize("document", CASES)
    def test_same_tree_output_and_copies_as_the_utf8_form(self, document):
        node = vorlane.read_string(fresh(document), "r")
        expected = vorlane.read_string(with_cached_utf8(document), "r")
        assert tree_of(node) == tree_of(expected)
        assert vorlane.write_string(node) == vorlane.write_string(expected)
        assert node.to_dict() == expected.to_dict()
        assert tree_of(pickle.loads(pickle.dumps(node, 5))) == tree_of(expected)
        assert tree_of(copy.deepcopy(node)) == tree_of(expected)

    @pytest.mark.parametrize(
        "document, texts",
        [
            pytest.param("<r><t>&#x20AC;é</t><t>é&#x1F600;</t><t>&#255;\u00ff</t></r>", ["€é", "é\U0001f600", "ÿÿ"],
                         id="1-byte"),
            pytest.param("<r><t>&#x1F600;東</t><t>&#xE9;東</t><t>&amp;\uffff</t></r>", ["\U0001f600東", "é東", "&\uffff"],
                         id="2-byte"),
        ],
    )
    def test_references_wider_than_the_input(self, document, texts):
        node = vorlane.read_string(fresh(document), "r")
        assert [child.text for child in node.children] == texts

    @pytest.mark.parametrize("width", WIDTHS)
    def test_names_keys_and_root_compare_by_character(self, width):
        char = WIDTHS[width][0]
        document = fresh(f"<doc><{char}x {char}k='v{char}'><{char}x/></{char}x></doc>")
        node = vorlane.read_string(document, f"{char}x")
        assert node.name == f"{char}x"
        assert node.search_by_name(f"{char}x") == [node, node.children[0]]
        assert node.search_by_attr(f"{char}k") == [node]

    def test_latin1_document_is_held_not_copied(self):
        document = fresh("<r a='é'>" + "ü" * 1000 + "</r>")
        before = sys.getrefcount(document)
        node = vorlane.read_string(document, "r")
        assert sys.getrefcount(document) == before + 1
        del node
        assert sys.getrefcount(document) == before

    @pytest.mark.parametrize("tag", ["東", "\U0001f600", "\u0100"])
    def test_root_tag_beyond_latin1_in_a_latin1_document(self, tag):
        with pytest.raises(ValueError, match=f"^{re.escape(f'root tag <{tag}> not found in document')}$"):
            vorlane.read_string(fresh("<r>é<x/></r>"), tag)


def error_documents(char):
    return [
        f"<r>{char}\n{char}<a></r>",
        f"<r {char}='1' {char}='2'/>",
        f"<r>{char}&{char};</r>",
        f"<{char}>{char}<b></{char}\u00a0 >",
        f"<r>{char}</{char}>",
        f"<{char}>{char}",
        f"<r>{char}<!-- {char}",
        f"<r a='{char}<'/>",
        f"<r>{char}&#xD800;</r>",
        f"<r>{char}\n <{char} a='x'b='y'/></r>",
        f"<r>{char}</r \u00a0>",
        f"<r>{char}</r{char}>",
    ]


def longest_name(char, extra):
    """A name of 65535 UTF-8 bytes, the longest allowed, made of `char`, plus `extra`."""
    size = len(char.encode())
    return char * (65535 // size) + "x" * (65535 % size) + extra


ERROR_CASES = [
    pytest.param(document, id=f"{width}-{index}")
    for width, chars in WIDTHS.items()
    for char in chars[:2]
    for index, document in enumerate(
        error_documents(char)
        + [f"<r><{longest_name(char, '')}/></r>", f"<r>{char}<{longest_name(char, 'x')}/></r>"]
    )
]


class TestUnitsErrors:
    @pytest.mark.parametrize("document", ERROR_CASES)
    def test_message_and_location_of_the_utf8_form(self, document):
        outcomes = []
        for text in (fresh(document), with_cached_utf8(document)):
            try:
                node = vorlane.read_string(text, "r")
            except ValueError as error:
                outcomes.append((str(error), error.offset, error.lineno, error.colno))
            else:
                outcomes.append(tree_of(node))
        assert outcomes[0] == outcomes[1]

    @pytest.mark.parametrize(
        "document, offset, colno",
        [
            pytest.param("<r>é\u00ff<a></r>", 10, 9, id="1-byte"),
            pytest.param("<r>東\uffff<a></r>", 12, 9, id="2-byte"),
            pytest.param("<r>\U0001f600\U0010ffff<a></r>", 14, 9, id="4-byte"),
        ],
    )
    def test_offsets_count_utf8_bytes(self, document, offset, colno):
        with pytest.raises(ValueError) as raised:
            vorlane.read_string(fresh(document), "r")
        assert str(raised.value) == f"malformed XML at byte {offset}: expected </a>, found </r>"
        assert (raised.value.offset, raised.value.lineno, raised.value.colno) == (offset, 1, colno)


class TestUnitsSurrogates:
    @pytest.mark.parametrize("width", WIDTHS)
    @pytest.mark.parametrize(
        "template",
        ["<r>{c}\ud800</r>", "<r a='\udfff'>{c}</r>", "<r>{c}</r>\udbff", "<{c}\ud800/>", "<r>{c}&#x10000;\ud800<a/></r>"],
    )
    def test_lone_surrogate_next_to_markup_is_the_interpreters_error(self, width, template):
        document = template.format(c=WIDTHS[width][0])
        with pytest.raises(UnicodeEncodeError) as expected:
            document.encode("utf-8")
        with pytest.raises(UnicodeEncodeError) as raised:
            vorlane.read_string(fresh(document), "r")
        assert (raised.value.start, raised.value.end, str(raised.value)) == (
            expected.value.start,
            expected.value.end,
            str(expected.value),
        )


class TestTextStrs:
    """Texts beyond ASCII become strs of the width the interpreter would give them
    (== between strs of two widths is false), whichever character comes first."""

    @pytest.mark.parametrize(
        "text",
        [
            "caf\u00e9 au lait",  # Latin-1 only: a one-byte str
            "na\u00efve " * 40 + "\u00ff",
            "\u00e9t\u00e9 puis \u6771\u4eac",  # Latin-1 first, wider later
            "\u00e9" + "x" * 300 + "\u6771",  # the same, long enough to take the one pass
            "\u6771\u4eac " * 30 + "end",
            "\u0100",
            "x" * 47 + "\uffff" + "y" * 16,
            "\u6771 then \U0001f600",  # wider than two bytes after a two-byte start
            "\U0001f600 first, \u6771 after",
            "\u00e9" * 5000 + "\u4e2d" * 5000,  # long: the str is cut to its length
        ],
    )
    def test_text_of_every_width(self, text):
        document = f"<r><a>{text}</a><b k='{text}'/></r>"
        for source in (document, document.encode("utf-8").decode("utf-8")):
            node = vorlane.read_string(source, "r")
            got = [node.children[0].text, node.children[1].attrs["k"], node.to_dict()["children"][0]["text"]]
            got.append(vorlane.Node("n", text=fresh(text)).text)
            # The size shows the width, and that no room is left past the text.
            size = sys.getsizeof(fresh(text))
            for value in got:
                assert value == text and sys.getsizeof(value) == size
