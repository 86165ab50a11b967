"""Hardening: hostile documents finish with bounded memory, entities are never
expanded or fetched, and truncated or corrupted input gives a ValueError or a tree.
Every test here is marked slow.

The peak resident size of a child interpreter is read from the process's
high-water mark.
"""

import json
import os
import random
import textwrap

import pytest

from vorlane import Node, read_file, read_string, write_string
from tree_helpers import SANITIZED, run_python, tree_of

pytestmark = pytest.mark.slow


# ---------------------------------------------------------------------------
# Hostile documents
# ---------------------------------------------------------------------------

BILLION_LAUGHS = "".join(
    [
        '<?xml version="1.0"?>\n<!DOCTYPE lolz [\n <!ENTITY lol "lol">\n',
        *(
            f' <!ENTITY lol{level} "' + f"&lol{level - 1 if level > 1 else ''};" * 10 + '">\n'
            for level in range(1, 10)
        ),
        "]>\n<lolz>&lol9;</lolz>",
    ]
)


def test_billion_laughs_is_an_unknown_entity():
    offset = len(BILLION_LAUGHS.encode()[: BILLION_LAUGHS.encode().index(b"&lol9;</lolz>")])
    assert offset == 770
    with pytest.raises(ValueError) as caught:
        read_string(BILLION_LAUGHS, "lolz")
    assert caught.value.args == ("unknown entity reference '&lol9;' at byte 770",)
    # The same document with the reference taken out reads as an empty element.
    plain = read_string(BILLION_LAUGHS.replace("&lol9;", ""), "lolz")
    assert (plain.name, plain.text, plain.attrs, plain.children) == ("lolz", None, {}, [])


def test_external_entity_is_never_read(tmp_path):
    """A SYSTEM entity is neither resolved nor opened: one naming a FIFO with no
    writer would block any open of it, and the call returns at once with the
    unknown-entity error."""
    fifo = tmp_path / "secret"
    os.mkfifo(fifo)
    script = textwrap.dedent(
        f"""
        import vorlane
        for target in ["file:///etc/passwd", {("file://" + str(fifo))!r}]:
            document = (
                '<?xml version="1.0"?>\\n<!DOCTYPE foo [ <!ENTITY xxe SYSTEM "' + target + '"> ]>\\n'
                "<foo>&xxe;</foo>"
            )
            try:
                vorlane.read_string(document, "foo")
            except ValueError as error:
                print(error.args[0], len(document.encode()) - len("&xxe;</foo>"))
            with open("{tmp_path}/doc.xml", "w") as file:
                file.write(document)
            try:
                vorlane.read_file("{tmp_path}/doc.xml", "foo")
            except ValueError as error:
                print(error.args[0])
            document = document.replace("<foo>&xxe;</foo>", '<foo a="&xxe;">t</foo>')
            try:
                vorlane.read_string(document, "foo")
            except ValueError as error:
                print(error.args[0])
        """
    )
    completed = run_python(script, timeout=60)
    assert completed.returncode == 0, completed.stderr[-3000:]
    lines = completed.stdout.splitlines()
    passwd_at = len('<?xml version="1.0"?>\n<!DOCTYPE foo [ <!ENTITY xxe SYSTEM "file:///etc/passwd"> ]>\n<foo>')
    fifo_at = passwd_at - len("/etc/passwd") + len(str(fifo))
    assert lines == [
        f"unknown entity reference '&xxe;' at byte {passwd_at} {passwd_at}",
        f"unknown entity reference '&xxe;' at byte {passwd_at}",
        f"unknown entity reference '&xxe;' at byte {passwd_at + 3}",
        f"unknown entity reference '&xxe;' at byte {fifo_at} {fifo_at}",
        f"unknown entity reference '&xxe;' at byte {fifo_at}",
        f"unknown entity reference '&xxe;' at byte {fifo_at + 3}",
    ]


# Each shape: how its document is built (a Python expression over N), its root tag,
# the check of the result (printed as JSON), and the bound on the peak resident
# growth as a multiple of the input size. The bound reflects what each shape
# costs by construction: byte-heavy shapes keep spans into the input (or one
# decoded copy), while item-heavy shapes pay for one attribute slot or one Node
# object and its parsed record per few input bytes (about 180 bytes per attribute
# of 12 bytes, and 230 bytes per 4-byte empty element, at the peak).
HOSTILE_SHAPES = {
    "huge-attribute-value": dict(
        build="'<r a=\"' + 'x' * N + '\"/>'",
        size=50_000_000,
        root="r",
        check="len(root.attrs['a'])",
        expected=50_000_000,
        multiple=12,
    ),
    "million-attributes": dict(
        build="''.join(['<r'] + [''.join(' a%d=\"v\"' % i for i in range(j, min(j + 10000, N))) "
        "for j in range(0, N, 10000)] + ['/>'])",
        size=1_000_000,
        root="r",
        check="len(root.attrs)",
        expected=1_000_000,
        multiple=25,
    ),
    "million-siblings": dict(
        build="'<r>' + '<c/>' * N + '</r>'",
        size=1_000_000,
        root="r",
        check="len(root.children)",
        expected=1_000_000,
        multiple=90,
    ),
    "amp-run": dict(
        build="'<r>' + '&amp;' * N + '</r>'",
        size=8_000_000,
        root="r",
        check="len(root.text) if root.text == '&' * N else -1",
        expected=8_000_000,
        multiple=12,
    ),
    "amp-run-attribute": dict(
        build="'<r a=\"' + '&amp;' * N + '\"/>'",
        size=8_000_000,
        root="r",
        check="len(root.attrs['a']) if root.attrs['a'] == '&' * N else -1",
        expected=8_000_000,
        multiple=12,
    ),
}

HOSTILE_SCRIPT = textwrap.dedent(
    """
    import json
    import vorlane

    # The peak resident size of this process image. getrusage's ru_maxrss is not
    # used: it starts from the peak of the parent that forked this interpreter.
    def peak_bytes():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024

    N = {size}
    baseline = peak_bytes()
    document = {build}
    input_bytes = len(document.encode())
    root = vorlane.read_string(document, {root!r})
    read_peak = peak_bytes()
    result = {check}
    print(json.dumps(dict(baseline=baseline, input=input_bytes, read_peak=read_peak,
                          final_peak=peak_bytes(), result=result)))
    """
)


@pytest.mark.parametrize("shape", sorted(HOSTILE_SHAPES))
def test_hostile_document_finishes_with_bounded_memory(shape):
    case = HOSTILE_SHAPES[shape]
    completed = run_python(HOSTILE_SCRIPT.format(**case), timeout=600)
    assert completed.returncode == 0, completed.stderr[-3000:]
    figures = json.loads(completed.stdout)
    print(shape, json.dumps(figures))
    assert figures["result"] == case["expected"]
    if not SANITIZED:
        assert figures["read_peak"] - figures["baseline"] < case["multiple"] * figures["input"], figures


# ---------------------------------------------------------------------------
# Truncated and corrupted documents
# ---------------------------------------------------------------------------

SEED_DOC = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    "<!DOCTYPE shop>\n"
    "<shop>\n"
    '  <item id="1" name=\'caf\u00e9 &amp; bar\'>Caf\u00e9 &lt;&#233;&#x1F600;&gt;</item>\n'
    "  <!-- a comment with <tags> -->\n"
    "  <item id='2'><![CDATA[raw <b>&</b>]]> tail \u65e5\u672c</item>\n"
    "  <?pi instruction?>\n"
    '  <empty a="x"/>\n'
    "</shop>\n"
)
# Characters that change the structure most when they land somewhere new.
MARKUP = "<>&;/!?=\"'[]-# x\u00e9\U0001f600"


def exercise(node):
    """Every read-only call over a tree that the reader accepted."""
    tree_of(node)
    write_string(node)
    str(node)
    Node.from_dict(node.to_dict())
    node.search_by_text("x")


def read_variant(text):
    """The outcome of read_string on `text`: ("ok", tree) or ("ValueError", message)."""
    try:
        node = read_string(text, "shop")
    except ValueError as error:
        return ("ValueError", error.args[0])
    exercise(node)
    return ("ok", tree_of(node))


def string_variants():
    rng = random.Random(20240611)
    variants = [SEED_DOC[:cut] for cut in range(len(SEED_DOC) + 1)]
    for _ in range(300):
        chars = list(SEED_DOC)
        for _ in range(rng.randint(1, 4)):
            position = rng.randrange(len(chars))
            if rng.random() < 0.5 and ord(chars[position]) < 0x80:
                # a bit flip that stays ASCII, hence valid UTF-8
                chars[position] = chr(ord(chars[position]) ^ (1 << rng.randrange(7)))
            else:
                chars[position] = rng.choice(MARKUP)
        variants.append("".join(chars))
    return variants


def test_truncated_and_mutated_strings_give_value_error_or_tree():
    outcomes = {"ok": 0, "ValueError": 0}
    for text in string_variants():
        kind, _ = read_variant(text)  # anything but ValueError propagates and fails
        outcomes[kind] += 1
    print("read_string variants:", outcomes)
    # The seed itself and many light mutations read; truncations mostly do not.
    assert outcomes["ok"] > 0 and outcomes["ValueError"] > len(SEED_DOC) // 2


def test_truncated_and_corrupted_files_give_value_error_or_tree(tmp_path):
    rng = random.Random(977)
    seed = SEED_DOC.encode()
    variants = [seed[:cut] for cut in range(len(seed) + 1)]
    for _ in range(300):
        data = bytearray(seed)
        for _ in range(rng.randint(1, 4)):
            position = rng.randrange(len(data))
            if rng.random() < 0.5:
                data[position] ^= 1 << rng.randrange(8)
            else:
                data[position] = rng.randrange(256)
        variants.append(bytes(data))
    path = tmp_path / "variant.xml"
    outcomes = {"ok": 0, "ValueError": 0, "invalid UTF-8": 0}
    for data in variants:
        path.write_bytes(data)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        try:
            node = read_file(str(path), "shop")
        except ValueError as error:
            if text is None:
                outcomes["invalid UTF-8"] += 1
            else:
                # A valid UTF-8 file reads exactly as the same text given as a string.
                assert read_variant(text) == ("ValueError", error.args[0])
                outcomes["ValueError"] += 1
            continue
        assert text is not None, "a file that is not UTF-8 was accepted"
        exercise(node)
        assert read_variant(text) == ("ok", tree_of(node))
        outcomes["ok"] += 1
    print("read_file variants:", outcomes)
    assert outcomes["ok"] > 0 and outcomes["ValueError"] > 0 and outcomes["invalid UTF-8"] > 0
