"""The source's plan, as the README's Layout section gives it: every folder of src/ is
a room on a floor, every include runs to the file's own room or a lower floor, no
file of the core floors (0 to 2) includes Python.h, and every file is one a newcomer
reads in one sitting."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
CORE_FLOORS = 2
LONGEST_FILE_LINES = 450

if not SRC.is_dir():
    pytest.skip("the source tree is not beside these tests (an installed-wheel run)", allow_module_level=True)


def floors():
    """{room: floor} from the README's table, the room "" being src/ itself."""
    layout = (ROOT / "README.md").read_text(encoding="utf-8").split("## Layout", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| (\d+) \| `src/([a-z_]*)/?` \|", layout, flags=re.MULTILINE)
    return {room: int(floor) for floor, room in rows}


def sources():
    return sorted(path for path in SRC.rglob("*") if path.suffix in (".cpp", ".hpp"))


def room_of(relative):
    return relative.parts[0] if len(relative.parts) > 1 else ""


def test_every_folder_of_src_is_a_room_of_the_layout():
    rooms = {room_of(path.relative_to(SRC)) for path in sources()}
    assert rooms == set(floors())


@pytest.mark.parametrize("path", sources(), ids=lambda path: str(path.relative_to(SRC)))
def test_includes_run_downward_and_files_stay_short(path):
    plan = floors()
    room = room_of(path.relative_to(SRC))
    text = path.read_text(encoding="utf-8")
    for included in re.findall(r'^#include "([^"]+)"', text, flags=re.MULTILINE):
        target = room_of(Path(included))
        assert target == room or plan[target] < plan[room], f"{included} is not below {room or 'src'}/"
    if plan[room] <= CORE_FLOORS:
        assert "<Python.h>" not in text
    assert len(text.splitlines()) <= LONGEST_FILE_LINES
