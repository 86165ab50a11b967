"""read_file: files, pipes and the errors of the file system."""

import gc
import os
import re

import pytest

import vorlane
from read_cases import READ_CASES, READ_ERRORS, record_document
from tree_helpers import notes_of, run_python, tree_of


class TestReadFile:
    @pytest.mark.parametrize("document, root_tag, expected", READ_CASES)
    def test_equals_read_string(self, document, root_tag, expected, tmp_path):
        path = tmp_path / "doc.xml"
        path.write_bytes(document.encode("utf-8"))
        from_file = tree_of(vorlane.read_file(str(path), root_tag))
        assert from_file == tree_of(vorlane.read_string(document, root_tag)) == expected

    def test_large_file_equals_read_string(self, tmp_path):
        document = record_document(20_000)
        path = tmp_path / "records.xml"
        path.write_bytes(document.encode("utf-8"))
        assert tree_of(vorlane.read_file(str(path), "records")) == tree_of(
            vorlane.read_string(document, "records")
        )

    @pytest.mark.parametrize("document, root_tag, template, offset", READ_ERRORS)
    def test_error_message(self, document, root_tag, template, offset, tmp_path):
        path = tmp_path / "doc.xml"
        path.write_bytes(document.encode("utf-8"))
        message = template.format(offset=offset)
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            vorlane.read_file(str(path), root_tag)

    def test_file_outlives_its_nodes_source(self, tmp_path):
        path = tmp_path / "doc.xml"
        path.write_bytes("<r><a>\u00e9t\u00e9</a></r>".encode("utf-8"))
        child = vorlane.read_file(str(path), "r").children[0]
        path.unlink()
        gc.collect()
        assert child.text == "\u00e9t\u00e9"

    def test_pipe_without_size(self, tmp_path):
        # A pipe reports size 0, so the whole content arrives past the first guess.
        # The writer thread can only feed the pipe while read_file has the lock
        # released; a fresh interpreter with a time limit turns a hang into a failure.
        path = tmp_path / "pipe.xml"
        os.mkfifo(path)
        script = f"""
import threading, vorlane
path = {str(path)!r}
document = "<r>" + "<a k='v'>piped &amp; read</a>" * 5_000 + "</r>"

def feed():
    with open(path, "w", encoding="utf-8") as pipe:
        pipe.write(document)

writer = threading.Thread(target=feed, daemon=True)
writer.start()
node = vorlane.read_file(path, "r")
writer.join()
children = node.children
assert len(children) == 5_000
assert all(c.name == "a" and c.attrs == {{"k": "v"}} and c.text == "piped & read" for c in children)
print("ok")
"""
        completed = run_python(script, timeout=120)
        assert completed.returncode == 0, completed.stderr[-2000:]
        assert completed.stdout.strip() == "ok"

    def test_missing_file(self, tmp_path):
        message = "No such file or directory (os error 2)"
        with pytest.raises(FileNotFoundError, match=f"^{re.escape(message)}$") as raised:
            vorlane.read_file(str(tmp_path / "missing.xml"), "r")
        assert raised.value.args == (message,)
        assert raised.value.errno is None
        assert raised.value.strerror is None
        assert raised.value.filename is None

    def test_missing_directory(self, tmp_path):
        with pytest.raises(FileNotFoundError, match=re.escape("No such file or directory (os error 2)")):
            vorlane.read_file(str(tmp_path / "nowhere" / "doc.xml"), "r")

    def test_directory(self, tmp_path):
        message = "Is a directory (os error 21)"
        with pytest.raises(IsADirectoryError, match=f"^{re.escape(message)}$") as raised:
            vorlane.read_file(str(tmp_path), "r")
        assert raised.value.errno is None

    def test_component_not_a_directory(self, tmp_path):
        plain = tmp_path / "plain"
        plain.write_text("<r/>")
        message = "Not a directory (os error 20)"
        with pytest.raises(NotADirectoryError, match=f"^{re.escape(message)}$"):
            vorlane.read_file(str(plain / "doc.xml"), "r")

    def test_nul_byte_in_path(self, tmp_path):
        message = "file name contained an unexpected NUL byte"
        with pytest.raises(OSError, match=f"^{re.escape(message)}$") as raised:
            vorlane.read_file(str(tmp_path / "a\0b.xml"), "r")
        assert type(raised.value) is OSError
        assert raised.value.errno is None

    def test_empty_file(self, tmp_path):
        path = tmp_path / "empty.xml"
        path.write_bytes(b"")
        with pytest.raises(ValueError, match=f"^{re.escape('root tag <r> not found in document')}$"):
            vorlane.read_file(str(path), "r")

    @pytest.mark.parametrize(
        "content, offset",
        [
            pytest.param(b"<r>ab\xff</r>", 5, id="ff-byte"),
            pytest.param(b"<r>\xc3\xa9\x80</r>", 5, id="lone-continuation"),
            pytest.param(b"<r>\xc0\x80</r>", 3, id="overlong-nul"),
            pytest.param(b"<r>\xe0\x80\xaf</r>", 3, id="overlong-three-bytes"),
            pytest.param(b"<r>\xed\xa0\x80</r>", 3, id="encoded-surrogate"),
            pytest.param(b"<r>\xf4\x90\x80\x80</r>", 3, id="above-max"),
            pytest.param(b"<r>\xe2\x82</r>", 3, id="cut-sequence"),
            pytest.param(b"<r/>\xe2\x82", 4, id="cut-at-end"),
            pytest.param(b"<r a='\xe9'/>", 6, id="latin-1-in-attribute"),
            pytest.param(b"<x/><r/>" + b"a" * 5000 + b"\xfe", 5008, id="after-root"),
        ],
    )
    def test_invalid_utf8(self, content, offset, tmp_path):
        path = tmp_path / "bad.xml"
        path.write_bytes(content)
        message = f"malformed XML at byte {offset}: invalid UTF-8"
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            vorlane.read_file(str(path), "r")


    @pytest.mark.parametrize(
        "content, encoding",
        [
            pytest.param("<?xml version='1.0' encoding='ISO-8859-1'?><r>café</r>".encode("latin-1"), "ISO-8859-1",
                         id="latin-1-declared"),
            pytest.param(b'<?xml version="1.0"\n encoding = "windows-1252" ?><r>\x80</r>', "windows-1252",
                         id="cp1252-declared"),
            pytest.param("<r>é</r>".encode("utf-16"), "utf-16", id="utf-16-mark"),
            pytest.param("<?xml version='1.0'?><r>é</r>".encode("utf-16-le"), "utf-16-le", id="utf-16-no-mark"),
            pytest.param("<r>é</r>".encode("utf-32"), "utf-32", id="utf-32-mark"),
            pytest.param(b"<?xml version='1.0' encoding='UTF-8'?><r>\xe9</r>", None, id="utf-8-declared"),
            pytest.param(b"<r a='\xe9'/>", None, id="undeclared"),
        ],
    )
    def test_invalid_utf8_names_the_declared_encoding(self, content, encoding, tmp_path):
        path = tmp_path / "other.xml"
        path.write_bytes(content)
        with pytest.raises(ValueError) as caught:
            vorlane.read_file(str(path), "r")
        assert caught.value.args[0].endswith(": invalid UTF-8")
        if encoding is None:
            assert notes_of(caught.value) == []
            return
        [note] = notes_of(caught.value)
        assert f"encoding='{encoding}'" in note and f"'{encoding}'" in note.split(";")[0]
        # The way out the note gives works.
        decoded = vorlane.read_string(path.read_text(encoding=encoding), "r")
        assert decoded.name == "r"
