"""The examples run as a newcomer runs them: the Dask example on a small generated
directory of XML files, with two worker processes."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_dask_example_reads_every_file_on_two_workers(tmp_path):
    pytest.importorskip("distributed")
    sizes = [3, 40, 200]
    for index, count in enumerate(sizes):
        records = "".join(f"<book id='{n}'><title>T{n} é</title></book>" for n in range(count))
        (tmp_path / f"part{index}.xml").write_text(f"<catalog>{records}</catalog>", encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_corpus.py"), str(tmp_path), "catalog", "--workers", "2", "--tag", "title"],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines() if line.startswith("part")}
    assert {name: (int(rows[name][1]), int(rows[name][2])) for name in rows} == {
        f"part{index}.xml": (2 * count + 1, count) for index, count in enumerate(sizes)
    }
    assert "3 files" in done.stdout and "100% Completed" in done.stdout
    assert "first tree: Node(catalog)" in done.stdout
