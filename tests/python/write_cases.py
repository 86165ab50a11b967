"""What the write tests share: the XML declaration, and a small catalogue tree with
its expected lines."""

from vorlane import Node


DECLARATION = '<?xml version="1.0" encoding="utf-8"?>\n'


def catalog():
    item = Node("item", {"note": 'x\ty"z'})
    return Node(
        "catalog",
        {"id": "7"},
        [
            Node("book", {"lang": "en"}, text="Tom & Jerry's"),
            Node("shelf"),
            Node("box", children=[item], text="a<b"),
        ],
    )


CATALOG_LINES = [
    '<catalog id="7">',
    '{0}<book lang="en">Tom &amp; Jerry&apos;s</book>',
    "{0}<shelf/>",
    '{0}<box>a&lt;b<item note="x&#9;y&quot;z"/>',
    "{0}</box>",
    "</catalog>",
]


def catalog_text(spaces):
    return "\n".join(line.format(" " * spaces) for line in CATALOG_LINES)
