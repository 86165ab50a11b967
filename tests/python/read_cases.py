"""The documents the read tests share: documents that read the same under both index
builders, documents that fail the same way under both, and records of any number."""

import pytest

from tree_helpers import element


# Documents that read the same under both index builders: (document, root tag,
# expected tree).
READ_CASES = [
    pytest.param(
        "<doc><meta/><data><item/></data></doc>",
        "data",
        element("data", children=[element("item")]),
        id="root-found-inside",
    ),
    pytest.param(
        "<doc><data><item/></data><bad></oops>",
        "data",
        element("data", children=[element("item")]),
        id="nothing-after-root-walked",
    ),
    pytest.param("<a>x<b/>y</a>", "a", element("a", text="xy", children=[element("b")]), id="text-joined"),
    pytest.param(
        "<a>x <b/> y</a>", "a", element("a", text="x  y", children=[element("b")]), id="inner-spaces-kept"
    ),
    pytest.param("<a>x<!--c-->y</a>", "a", element("a", text="xy"), id="comment-removed"),
    pytest.param("<a>x<?pi data?>y</a>", "a", element("a", text="xy"), id="instruction-removed"),
    pytest.param("<a>  </a>", "a", element("a"), id="whitespace-text-absent"),
    pytest.param("<a></a>", "a", element("a"), id="empty-text-absent"),
    pytest.param("<a> <![CDATA[ x ]]> </a>", "a", element("a", text="x"), id="cdata-pieces-trimmed"),
    pytest.param("<a><![CDATA[a<b & c]]></a>", "a", element("a", text="a<b & c"), id="cdata-literal"),
    pytest.param("<a><![CDATA[]]></a>", "a", element("a"), id="cdata-empty"),
    pytest.param("<a>&#32;x</a>", "a", element("a", text="x"), id="trim-after-decoding"),
    pytest.param("<a>x&amp;y</a>", "a", element("a", text="x&y"), id="entity-decoded"),
    pytest.param("<a>&amp;amp;</a>", "a", element("a", text="&amp;"), id="decoded-once"),
    pytest.param(
        "<a>&lt;&gt;&amp;&quot;&apos;</a>", "a", element("a", text="<>&\"'"), id="five-entities"
    ),
    pytest.param("<a>&#65;&#x41;&#x0041;&#+65;</a>", "a", element("a", text="AAAA"), id="char-refs"),
    pytest.param("<a>&#0;</a>", "a", element("a", text="\x00"), id="char-ref-zero"),
    pytest.param("<a>&#x1F600;&#233;</a>", "a", element("a", text="\U0001f600\u00e9"), id="char-ref-non-ascii"),
    pytest.param("<a>line1\nline2</a>", "a", element("a", text="line1\nline2"), id="text-line-break-kept"),
    pytest.param(
        "<a>\u00a0\u3000 x \u2028\u0085</a>", "a", element("a", text="x"), id="unicode-whitespace-trimmed"
    ),
    pytest.param(
        "<a>\u00e9 \u00fc \u65e5\u672c \U0001f600</a>",
        "a",
        element("a", text="\u00e9 \u00fc \u65e5\u672c \U0001f600"),
        id="non-ascii-text",
    ),
    pytest.param(
        "<r>  a  <c/>  b  </r>", "r", element("r", text="a    b", children=[element("c")]), id="trim-ends-only"
    ),
    pytest.param("<r></r >", "r", element("r"), id="end-tag-trailing-space"),
    pytest.param("<r></r \u00a0\u3000>", "r", element("r"), id="end-tag-trailing-unicode-space"),
    pytest.param("<x>&foo;</x><r/>", "r", element("r"), id="outer-text-not-decoded"),
    pytest.param("<x a=1><r/></x>", "r", element("r"), id="outer-start-tag-attrs-not-examined"),
    pytest.param(
        "<?xml version='1.0'?><!DOCTYPE r [<!ELEMENT r ANY>]><r/>", "r", element("r"), id="declaration-doctype"
    ),
    pytest.param("<!---->\n<r/>", "r", element("r"), id="empty-comment"),
    pytest.param(
        "<r>it's <i>x</i> isn't</r>",
        "r",
        element("r", text="it's  isn't", children=[element("i", text="x")]),
        id="apostrophes-in-text",
    ),
    pytest.param("<r>it's <b/></r>", "r", element("r", text="it's", children=[element("b")]), id="one-apostrophe"),
    pytest.param('<r a="1">"quoted<b/></r>', "r", element("r", {"a": "1"}, "\"quoted", [element("b")]), id="quote-in-text"),
    pytest.param(
        "<r><!-- don't --><![CDATA[it's \"x]]><?pi a'b?>'<b/></r>",
        "r",
        element("r", text="it's \"x'", children=[element("b")]),
        id="quotes-in-comment-cdata-instruction",
    ),
    pytest.param(
        "<!DOCTYPE r [<!ENTITY f '> <r>fake</r>'>]><r>real</r>", "r", element("r", text="real"), id="subset-entity-markup"
    ),
    pytest.param(
        "<!DOCTYPE r SYSTEM 'r[.dtd' [<!-- ]> --><?p ]>?><!ATTLIST r a CDATA \"]><r>\">] >\n<r>real</r>",
        "r",
        element("r", text="real"),
        id="subset-comment-instruction-quoted",
    ),
    pytest.param("<!DOCTYPE r SYSTEM 'x>y'><r/>", "r", element("r"), id="doctype-gt-in-literal"),
    pytest.param(
        "<a><a>in</a></a>", "a", element("a", children=[element("a", text="in")]), id="same-name-child"
    ),
    pytest.param(
        "<x><r><r/></r><r>second</r></x>", "r", element("r", children=[element("r")]), id="first-root-wins"
    ),
    pytest.param("<a:b c:d='1'/>", "a:b", element("a:b", {"c:d": "1"}), id="prefixed-name-bytewise"),
    pytest.param("<A/><a/>", "a", element("a"), id="root-case-sensitive"),
    pytest.param(
        "<a x = '1'\ty\n=\"2\"/>", "a", element("a", {"x": "1", "y": "2"}), id="spaces-around-equals"
    ),
    pytest.param(
        "<a x='say \"hi\"' y=\"it's\"/>",
        "a",
        element("a", {"x": 'say "hi"', "y": "it's"}),
        id="other-quote-inside-value",
    ),
    pytest.param("<a x='a>b'></a>", "a", element("a", {"x": "a>b"}), id="gt-in-value"),
    pytest.param("<a x='1' X='2'/>", "a", element("a", {"x": "1", "X": "2"}), id="keys-case-sensitive"),
    pytest.param(
        "<a t='l1\nl2' u='c\r\nd' v='e\rf' w='g\n\rh' x='i\tj' y='&#10;&#9;'/>",
        "a",
        element("a", {"t": "l1 l2", "u": "c d", "v": "e f", "w": "g  h", "x": "i j", "y": "\n\t"}),
        id="attribute-whitespace-normalised",
    ),
    pytest.param(
        "<a k='&lt;&amp;&gt;' e='' n='\u00e9\U0001f600'/>",
        "a",
        element("a", {"k": "<&>", "e": "", "n": "\u00e9\U0001f600"}),
        id="attribute-values",
    ),
    pytest.param(
        "<lib><book id='1'>One<note>n1</note></book>\n  <book id='2'/></lib>",
        "lib",
        element(
            "lib",
            children=[
                element("book", {"id": "1"}, "One", [element("note", text="n1")]),
                element("book", {"id": "2"}),
            ],
        ),
        id="nested-children-in-order",
    ),
]


# Documents that fail the same way under both index builders: (document, root tag,
# message template, offset of the error or None). "{offset}" in the template is
# filled with the offset, moved by whatever stands before the document.
READ_ERRORS = [
    pytest.param("", "r", "root tag <r> not found in document", None, id="empty-document"),
    pytest.param("<x/>", "r", "root tag <r> not found in document", None, id="root-missing"),
    pytest.param("<r/>", "", "root tag <> not found in document", None, id="empty-root-tag"),
    pytest.param(
        "<r><a></r>", "r", "malformed XML at byte {offset}: expected </a>, found </r>", 6, id="mismatched-end-tag"
    ),
    pytest.param("<r", "r", "malformed XML: Unclosed tag at byte {offset}", 0, id="unclosed-tag"),
    pytest.param("<r>a</r", "r", "malformed XML: Unclosed tag at byte {offset}", 4, id="unclosed-end-tag"),
    pytest.param(
        "<r>\u00e9&bad;</r>", "r", "unknown entity reference '&bad;' at byte {offset}", 5, id="entity-after-e-acute"
    ),
    pytest.param(
        "<r>\u65e5\u672c<a></r>",
        "r",
        "malformed XML at byte {offset}: expected </a>, found </r>",
        12,
        id="offset-after-cjk",
    ),
    pytest.param(
        "<r a='\u00e9'><b>\U0001f600&;</b></r>",
        "r",
        "unknown entity reference '&;' at byte {offset}",
        17,
        id="offset-after-emoji",
    ),
    pytest.param(
        "<r>\u00fc<a x='1'y='2'/></r>",
        "r",
        "malformed XML at byte {offset}: expected whitespace before attribute",
        13,
        id="attribute-offset-after-u-umlaut",
    ),
    pytest.param("<r><a>", "r", "unexpected end of document: <a> is never closed", None, id="unclosed-child"),
    pytest.param("<r>", "r", "unexpected end of document: <r> is never closed", None, id="unclosed-root"),
    pytest.param("</x><r/>", "r", "malformed XML at byte {offset}: unexpected end tag </x>", 0, id="stray-end-tag"),
    pytest.param(
        "<r></r\u00a0>",
        "r",
        "malformed XML at byte {offset}: expected </r>, found </r\u00a0>",
        3,
        id="end-name-runs-to-ascii-space",
    ),
    pytest.param("<r></r x>", "r", "malformed XML at byte {offset}: malformed end tag </r>", 3, id="end-tag-attrs"),
    pytest.param(
        "<x a=1/><r/>",
        "r",
        "malformed XML at byte {offset}: value of attribute 'a' is not quoted",
        5,
        id="outer-empty-tag-tokenized",
    ),
    pytest.param(
        "<x></y><r/>", "r", "malformed XML at byte {offset}: expected </x>, found </y>", 3, id="outer-end-tags-matched"
    ),
    pytest.param(
        "<a x='1'y='2'></a>",
        "a",
        "malformed XML at byte {offset}: expected whitespace before attribute",
        8,
        id="no-space-between-attrs",
    ),
    pytest.param(
        "<a/b></a>", "a", "malformed XML at byte {offset}: expected whitespace before attribute", 2, id="slash-in-tag"
    ),
    pytest.param(
        "<a x='a<b'></a>",
        "a",
        "malformed XML at byte {offset}: '<' is not allowed in attribute values",
        7,
        id="lt-in-value",
    ),
    pytest.param("<a x></a>", "a", "malformed XML at byte {offset}: attribute 'x' has no value", 3, id="no-value"),
    pytest.param(
        "<a x y='1'></a>", "a", "malformed XML at byte {offset}: attribute 'x' has no value", 3, id="no-equals"
    ),
    pytest.param(
        "<a x=1></a>", "a", "malformed XML at byte {offset}: value of attribute 'x' is not quoted", 5, id="unquoted"
    ),
    pytest.param(
        "<a x=></a>", "a", "malformed XML at byte {offset}: value of attribute 'x' is not quoted", 5, id="value-missing"
    ),
    pytest.param("<a ='1'></a>", "a", "malformed XML at byte {offset}: expected attribute name", 3, id="no-name"),
    pytest.param(
        "<a x='1' x='2'></a>", "a", "malformed XML at byte {offset}: duplicate attribute 'x'", 9, id="duplicate"
    ),
    pytest.param("<>", "r", "malformed XML at byte {offset}: expected element name after '<'", 0, id="empty-name"),
    pytest.param(
        "<r>< a/></r>", "r", "malformed XML at byte {offset}: expected element name after '<'", 3, id="space-name"
    ),
    pytest.param(
        "<a>AT&T</a>", "a", "malformed XML at byte {offset}: unterminated entity reference", 5, id="unterminated-entity"
    ),
    pytest.param("<a>AT&T;x</a>", "a", "unknown entity reference '&T;' at byte {offset}", 5, id="entity-T"),
    pytest.param("<a>&nbsp;</a>", "a", "unknown entity reference '&nbsp;' at byte {offset}", 3, id="nbsp"),
    pytest.param("<a>&LT;</a>", "a", "unknown entity reference '&LT;' at byte {offset}", 3, id="entity-case"),
    pytest.param("<a>x&;</a>", "a", "unknown entity reference '&;' at byte {offset}", 4, id="empty-entity"),
    pytest.param("<a b='&bad;'/>", "a", "unknown entity reference '&bad;' at byte {offset}", 6, id="entity-in-attr"),
    pytest.param(
        "<a>&#X41;</a>",
        "a",
        "malformed XML at byte {offset}: invalid character reference '&#X41;'",
        3,
        id="capital-x",
    ),
    pytest.param(
        "<a>&#xD800;</a>",
        "a",
        "malformed XML at byte {offset}: invalid character reference '&#xD800;'",
        3,
        id="surrogate-ref",
    ),
    pytest.param(
        "<a>&#1114112;</a>",
        "a",
        "malformed XML at byte {offset}: invalid character reference '&#1114112;'",
        3,
        id="above-max-ref",
    ),
    pytest.param(
        "<a>&#4294967361;</a>",
        "a",
        "malformed XML at byte {offset}: invalid character reference '&#4294967361;'",
        3,
        id="overflowing-ref",
    ),
    pytest.param(
        "<a>&#12a;</a>", "a", "malformed XML at byte {offset}: invalid character reference '&#12a;'", 3, id="bad-digit"
    ),
    pytest.param(
        "<r><?pi x</r>", "r", "malformed XML at byte {offset}: unterminated processing instruction", 3, id="open-pi"
    ),
    pytest.param(
        "<r/><!DOCTYPE r [<!ENTITY f '> <r>fake</r>'><r>x</r>",
        "r",
        "malformed XML at byte {offset}: unterminated document type declaration",
        4,
        id="open-internal-subset",
    ),
    pytest.param(
        "<!DOCTYPE r [ <!-- ]> <r/>",
        "r",
        "malformed XML at byte {offset}: unterminated document type declaration",
        0,
        id="open-comment-in-subset",
    ),
    pytest.param(
        "<r/><!DOCTYPE r SYSTEM \"x><r>y</r>",
        "r",
        "malformed XML at byte {offset}: unterminated document type declaration",
        4,
        id="open-doctype-literal",
    ),
    pytest.param(
        "<!DOCTYPE r [ ] x><r/>",
        "r",
        "malformed XML at byte {offset}: unterminated document type declaration",
        0,
        id="text-after-subset",
    ),
]


def record_document(count):
    rows = "".join(
        f'<item id="{i}" kind="k{i % 7}" flag="{i % 2}" note="n&amp;{i}">text {i} &lt;here&gt;</item>\n'
        for i in range(count)
    )
    return f"<?xml version='1.0'?>\n<records>\n{rows}</records>"
