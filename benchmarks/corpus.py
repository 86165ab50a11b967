#!/usr/bin/env python3
"""Generates the benchmark documents: four kinds of XML at any size, the same bytes
for the same seed.

  records     a catalogue dump: many flat <record> elements with 4 to 8
              attributes and one to four short child elements (name, category,
              a note in three records of ten, an empty flag in one of ten).
  text        a book: chapters, sections and long paragraphs with inline <em>
              and <b>, entity and character references, CDATA sections,
              comments and processing instructions.
  deep        mixed content nested 20 to 50 levels deep: chains of elements with
              text before, between and after their children, side branches and
              <span> leaves.
  attr-dense  map data: <node> and <way> elements with many attributes, <tag k v/>
              and <nd ref/> children and no character data. More than five
              double quotes per '<' in the first 4 KiB, so the reader indexes it
              with its quote bitmap builder (the other kinds have far fewer and
              take the sequential one).

Every document is UTF-8 with an XML declaration that names no encoding (lxml
refuses a str whose declaration names one) and some non-ASCII text: records stays
within Latin-1, so its decoded str is one byte per character; the other kinds hold
Greek, Cyrillic and CJK words, so theirs is two. A size is in decimal units
(20MB = 20,000,000 bytes); the document ends at the first element boundary past it.

    python benchmarks/corpus.py --kinds all --sizes 20MB --out /tmp/vorlane-bench-corpus

`ensure_document(kind, size_label, directory)` writes the file when it is missing
and returns its path; `KINDS[kind]` names the root element to read and the element
name the search benchmark looks for.
"""

import argparse
import dataclasses
import os
import random
import sys

DEFAULT_DIRECTORY = "/tmp/vorlane-bench-corpus"
DEFAULT_SEED = 7
DECLARATION = '<?xml version="1.0"?>\n'

COMMON_WORDS = (
    "about above after again against all also and any are around away back because been before being "
    "below between both but came can come could day did down each even every few find first for found "
    "from get give good great had has have her here him his how into its just know large last left like "
    "line little long look made make many may more most much must name never new next not now number "
    "off old once one only other our out over own part people place point right same saw say second "
    "see set several she should show side since small some still such take than that the their them "
    "then there these they thing think this those three through time too two under until upon use very "
    "was water way well went were what when where which while who why will with word work world would "
    "year account bridge channel column current engine harbour ledger market meadow orchard signal "
    "station summit valley window lantern quarter machine railway garden canvas pattern shelter copper "
    "timber village weather morning evening journey picture question answer forest silver marble "
    "cotton narrow bright steady public private common simple"
).split()
LATIN1_WORDS = (
    "année château crème déjà élan façade garçon hôtel île jalapeño kümmel lögn mañana naïve "
    "Öffnung piñata quête rôle Straße über Århus Bjørn Córdoba Düsseldorf Esbjerg Fårö Göttingen "
    "Hvidovre Jönköping Kärnten Lübeck Málaga Nîmes Ørland Påskallavik"
).split()
WIDE_WORDS = (
    "αλφάβητο θάλασσα φιλοσοφία μέτρο книга город время слово 大阪 京都 図書館 言葉 "
    "上海 城市 부산 바다 תל אביב القاهرة"
).split()
ENTITY_REFERENCES = ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#233;", "&#x3C9;", "&#174;")


def size_in_bytes(label):
    """'20MB' -> 20_000_000; also KB, GB and plain bytes (decimal units)."""
    text = label.strip().upper()
    for suffix, factor in (("GB", 10**9), ("MB", 10**6), ("KB", 10**3), ("B", 1)):
        if text.endswith(suffix):
            return int(float(text[: -len(suffix)]) * factor)
    return int(float(text))


class Output:
    """Collects the document in pieces and knows its size closely enough to stop:
    the pieces already encoded count in bytes, the rest in characters (never more
    than their bytes, so a document is never cut short of its size)."""

    def __init__(self, handle, target_bytes):
        self.handle = handle
        self.target_bytes = target_bytes
        self.pending = []
        self.pending_chars = 0
        self.written_bytes = 0

    def add(self, piece):
        self.pending.append(piece)
        self.pending_chars += len(piece)
        if self.pending_chars >= 1 << 20:
            self.flush()

    def flush(self):
        data = "".join(self.pending).encode("utf-8")
        self.handle.write(data)
        self.written_bytes += len(data)
        self.pending = []
        self.pending_chars = 0

    def size(self):
        return self.written_bytes + self.pending_chars


class Words:
    """Random phrases whose words come from the three pools in fixed shares."""

    def __init__(self, rng):
        self.rng = rng

    def phrase(self, count, wide_share=0.0, latin1_share=0.12, entity_share=0.0):
        rng = self.rng
        words = []
        for _ in range(count):
            draw = rng.random()
            if draw < wide_share:
                word = rng.choice(WIDE_WORDS)
            elif draw < wide_share + latin1_share:
                word = rng.choice(LATIN1_WORDS)
            else:
                word = rng.choice(COMMON_WORDS)
            if entity_share and rng.random() < entity_share:
                word += rng.choice(ENTITY_REFERENCES)
            words.append(word)
        return " ".join(words)

    def timestamp(self):
        rng = self.rng
        return (f"20{rng.randrange(10, 25):02d}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}"
                f"T{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}Z")


STATES = ("open", "closed", "waiting", "stored", "sketch")
ZONES = ("nord", "sud", "Zürich", "Île-de-France", "Östergötland", "Bretagne", "Tirol")
SUPPLIERS = ("Berg &amp; Tal", "Société Anonyme", "Jørgensen ApS", "Lund &amp; Co", "Perrault SARL",
             "Hügel GmbH", "Marlow Ltd", "Åsa Handel")
CATEGORIES = ("Bücher", "Werkzeug", "Électroménager", "Jardin &amp; Terrasse", "Musique", "Santé",
              "Spielzeug", "Cuisine", "Sport", "Vêtements")


def write_records(output, words, rng):
    output.add(DECLARATION)
    output.add('<catalog origin="vorlane benchmarks" kind="records" revision="1">\n')
    number = 0
    while output.size() < output.target_bytes:
        number += 1
        attributes = (
            ("id", f"r{number:08d}"),
            ("code", f"C-{rng.randrange(10**6):06d}"),
            ("state", rng.choice(STATES)),
            ("price", f"{rng.randrange(100, 100000) / 100:.2f}"),
            ("stock", str(rng.randrange(500))),
            ("changed", words.timestamp()),
            ("zone", rng.choice(ZONES)),
            ("supplier", rng.choice(SUPPLIERS)),
        )[: rng.randint(4, 8)]
        pieces = ["  <record ", " ".join(f'{key}="{value}"' for key, value in attributes), ">\n",
                  f"    <name>{words.phrase(rng.randint(2, 4), latin1_share=0.25).capitalize()} "
                  f"{number % 997}</name>\n"]
        if rng.random() < 0.6:
            pieces.append(f"    <category>{rng.choice(CATEGORIES)}</category>\n")
        if rng.random() < 0.3:
            pieces.append(f"    <note>{words.phrase(rng.randint(5, 15), entity_share=0.02)}</note>\n")
        if rng.random() < 0.1:
            pieces.append("    <withdrawn/>\n")
        pieces.append("  </record>\n")
        output.add("".join(pieces))
    output.add("</catalog>\n")


SNIPPETS = (
    "while (i < n && v[i] > 0) { sum += v[i] & 0xff; i++; }",
    "<p class=\"x\">this is not markup</p> & neither is this",
    "if (a << 2 > b) return a; /* <<>> */",
    "x = y >= 0 ? y : -y;",
)


def write_text(output, words, rng):
    output.add(DECLARATION)
    output.add("<!-- a book made by the vorlane benchmark corpus -->\n")
    output.add('<book lang="fr" id="b1">\n')
    chapter = 0
    while output.size() < output.target_bytes:
        chapter += 1
        output.add(f' <chapter n="{chapter}">\n  <title>'
                   f"{words.phrase(rng.randint(3, 7), wide_share=0.05, latin1_share=0.2).capitalize()}</title>\n")
        if chapter % 5 == 1:
            output.add('  <?layout columns="2"?>\n')
        for section in range(1, rng.randint(2, 5) + 1):
            if section > 1 and output.size() >= output.target_bytes:
                break
            output.add(f'  <section n="{chapter}.{section}">\n')
            for _ in range(rng.randint(3, 8)):
                sentences = []
                for _ in range(rng.randint(4, 20)):
                    sentence = words.phrase(rng.randint(6, 18), wide_share=0.05, entity_share=0.025)
                    draw = rng.random()
                    if draw < 0.12:
                        sentence += f" <em>{words.phrase(rng.randint(1, 3))}</em>"
                    elif draw < 0.18:
                        sentence += f" <b>{words.phrase(rng.randint(1, 2), latin1_share=0.5)}</b> à l'été"
                    sentences.append(sentence.capitalize() + ".")
                output.add(f"   <para>{' '.join(sentences)}</para>\n")
            if rng.random() < 0.3:
                output.add(f"   <code><![CDATA[{rng.choice(SNIPPETS)}]]></code>\n")
            if rng.random() < 0.2:
                output.add(f"   <!-- to check: {words.phrase(4)} -->\n")
            if rng.random() < 0.2:
                output.add(f"   <quote>{words.phrase(rng.randint(8, 20), wide_share=0.1)} &#8212; "
                           f"{rng.choice(LATIN1_WORDS)}</quote>\n")
            output.add("  </section>\n")
        output.add(" </chapter>\n")
    output.add("</book>\n")


CHAIN_NAMES = ("div", "sec", "part", "block", "group", "unit")


def write_deep(output, words, rng):
    """Each <tree> holds one chain 17 to 47 elements long, so that with the root, the
    tree and a <span> leaf the document is 20 to 50 levels deep. The chain is written
    with an explicit stack of the elements still open; a side branch is a short chain
    that closes before its parent goes on, never deeper than the main one."""
    output.add(DECLARATION)
    output.add('<forest kind="deep">\n')

    def leaf():
        return f"<span>{words.phrase(rng.randint(1, 4), wide_share=0.05, entity_share=0.03)}</span>"

    tree_number = 0
    while output.size() < output.target_bytes:
        tree_number += 1
        output.add(f'<tree id="t{tree_number}">')
        # Each entry: (levels still to open, first level, id prefix, elements open).
        chains = [[rng.randint(17, 47), 1, f"t{tree_number}", []]]
        while chains:
            chain = chains[-1]
            remaining, level, prefix, opened = chain
            if remaining == 0:
                for name, with_tail in reversed(opened):
                    output.add(f"</{name}>")
                    if with_tail:
                        output.add(f" {words.phrase(rng.randint(1, 6), wide_share=0.05)} {leaf()}")
                chains.pop()
                if chains:
                    output.add(" ")
                continue
            name = CHAIN_NAMES[level % len(CHAIN_NAMES)]
            output.add(f'<{name} d="{level}" id="{prefix}-{len(opened)}">'
                       f"{words.phrase(rng.randint(2, 10), wide_share=0.05, entity_share=0.02)}")
            for _ in range(rng.randint(0, 2)):
                output.add(f" {leaf()} {words.phrase(rng.randint(0, 4))}")
            opened.append((name, rng.random() < 0.5))
            chain[0] = remaining - 1
            chain[1] = level + 1
            branch_length = rng.randint(2, 4)
            if rng.random() < 0.12 and branch_length <= remaining - 1:
                chains.append([branch_length, level + 1, f"{prefix}b{len(opened) - 1}", []])
        output.add("</tree>\n")
    output.add("</forest>\n")


MAPPERS = ("Ilse", "Joaquín", "鈴木", "kartograf", "Søren", "Þóra", "mapper_7", "Noémie", "Wojciech", "Δημήτρης")
MAP_TAGS = (
    ("name", ("Brasserie du Port", "Bäckerei Sonne", "O'Neill's", "Salt &amp; Pepper", "大阪駅",
              "Rue de l'Église", "Kaffeestube Öhr", "The &quot;Anchor&quot;")),
    ("amenity", ("cafe", "pub", "bench", "parking", "library", "clinic")),
    ("highway", ("residential", "secondary", "path", "service", "cycleway")),
    ("shop", ("bakery", "hardware", "books", "florist")),
    ("opening_hours", ("Mo-Sa 07:00-19:00", "24/7", "Su 10:00-16:00")),
    ("addr:street", ("Rue Lepic", "Lindenstraße", "Gränsvägen", "Calle Real")),
)


def write_attr_dense(output, words, rng):
    """Four fifths of the document are <node> elements; <way> elements, each naming a
    run of earlier nodes, fill the rest."""
    output.add(DECLARATION)
    output.add('<osm version="0.6" generator="vorlane-benchmarks" copyright="none" '
               'attribution="none" license="CC0-1.0" kind="attr-dense">\n')
    output.add(' <bounds minlat="51.4000000" minlon="-0.2000000" maxlat="51.6000000" '
               'maxlon="0.0500000" origin="vorlane-benchmarks"/>\n')

    def common(identity):
        return (f'id="{identity}" visible="true" version="{rng.randint(1, 9)}" '
                f'changeset="{rng.randrange(10**7)}" timestamp="{words.timestamp()}" '
                f'user="{rng.choice(MAPPERS)}" uid="{rng.randrange(10**6)}"')

    def tags(count):
        return "".join(f'  <tag k="{key}" v="{rng.choice(values)}"/>\n' for key, values in rng.sample(MAP_TAGS, count))

    node_ids = []
    node_id = 1000
    while output.size() < output.target_bytes * 0.8:
        node_id += 1
        node_ids.append(node_id)
        head = f' <node {common(node_id)} lat="{51.4 + rng.random() / 5:.7f}" lon="{-0.2 + rng.random() / 4:.7f}"'
        if rng.random() < 0.3:
            output.add(f"{head}>\n{tags(rng.randint(1, 3))} </node>\n")
        else:
            output.add(head + "/>\n")
    way_id = 10**6
    while output.size() < output.target_bytes:
        way_id += 1
        count = rng.randint(2, 8)
        first = rng.randrange(max(1, len(node_ids) - count))
        references = "".join(f'  <nd ref="{reference}"/>\n' for reference in node_ids[first:first + count])
        output.add(f" <way {common(way_id)}>\n{references}{tags(rng.randint(1, 3))} </way>\n")
    output.add("</osm>\n")


@dataclasses.dataclass(frozen=True)
class Kind:
    root_tag: str
    search_tag: str
    write: object


KINDS = {
    "records": Kind("catalog", "note", write_records),
    "text": Kind("book", "para", write_text),
    "deep": Kind("forest", "span", write_deep),
    "attr-dense": Kind("osm", "way", write_attr_dense),
}


def document_path(kind, size_label, directory):
    return os.path.join(directory, f"{kind}-{size_label}.xml")


def write_file(path, kind, target_bytes, seed=DEFAULT_SEED):
    """Writes a document of `kind` of at least `target_bytes` to `path`, through a
    temporary name so that an interrupted run leaves no partial document."""
    rng = random.Random(f"{seed}/{kind}")
    with open(path + ".partial", "wb") as handle:
        output = Output(handle, target_bytes)
        KINDS[kind].write(output, Words(rng), rng)
        output.flush()
    os.replace(path + ".partial", path)
    return path


def write_document(kind, size_label, directory, seed=DEFAULT_SEED):
    """Writes `kind` at `size_label` into `directory` and returns its path."""
    os.makedirs(directory, exist_ok=True)
    return write_file(document_path(kind, size_label, directory), kind, size_in_bytes(size_label), seed)


def ensure_document(kind, size_label, directory, seed=DEFAULT_SEED):
    """The path of `kind` at `size_label` in `directory`, written first when missing."""
    path = document_path(kind, size_label, directory)
    if os.path.exists(path):
        return path
    return write_document(kind, size_label, directory, seed)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kinds", default="all", help=f"comma separated, of {', '.join(KINDS)}; or all")
    parser.add_argument("--sizes", default="20MB", help="comma separated, e.g. 1MB,20MB,100MB (default 20MB)")
    parser.add_argument("--out", default=DEFAULT_DIRECTORY, help=f"directory (default {DEFAULT_DIRECTORY})")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--force", action="store_true", help="write the documents again even when they exist")
    arguments = parser.parse_args(argv)
    kinds = list(KINDS) if arguments.kinds == "all" else [kind.strip() for kind in arguments.kinds.split(",")]
    unknown = [kind for kind in kinds if kind not in KINDS]
    if unknown:
        parser.error(f"unknown kind(s) {', '.join(unknown)}; choose from {', '.join(KINDS)}")
    for size_label in arguments.sizes.split(","):
        for kind in kinds:
            if arguments.force:
                path = write_document(kind, size_label.strip(), arguments.out, arguments.seed)
            else:
                path = ensure_document(kind, size_label.strip(), arguments.out, arguments.seed)
            print(f"{path}  {os.path.getsize(path)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
