"""An application that embeds the interpreter, finalizes it and initialises it again
in the same process, importing vorlane each time."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import vorlane

# Runs argv[2] in `argv[1]` interpreters, one after the other, in one process.
EMBEDDING_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int rounds = atoi(argv[1]);
    for (int round = 1; round <= rounds; ++round) {
        Py_InitializeEx(0);
        int status = PyRun_SimpleString(argv[2]);
        if (Py_FinalizeEx() < 0) status = -1;
        if (status != 0) {
            fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        printf("round %d finalized\n", round);
        fflush(stdout);
    }
    return 0;
}
"""

# What each interpreter does with the module. A last call to it comes from a __del__
# that runs while the interpreter tears its modules down.
ROUND_SCRIPT = textwrap.dedent(
    """
    import gc, os, sys, types
    import vorlane
    from vorlane import Node, SearchType

    root = vorlane.read_string(root_tag="c", xml_string='<d><c id="7"><b lang="en">A &amp; B</b></c></d>')
    print(root.name, root.attrs, root.children[0].text, root.text)
    print(root.search(SearchType.Attr, "lang", depth=1), root.search_by_name(name="b"))
    copy = Node.from_dict(root.to_dict())
    print(copy.to_dict() == root.to_dict(), repr(vorlane.write_string(copy, indent=0, default_xml_def=False)))
    for call in (lambda: vorlane.read_string("<a></b>", "a"), lambda: Node("n", children=5),
                 lambda: Node("n", nam="x"), lambda: vorlane.write_string(node=copy, spacing=1)):
        try:
            call()
        except (TypeError, ValueError) as error:
            print(type(error).__name__, error)
    print(Node(name="k", attrs={"a": "1"}, children=[copy], text="t").to_dict()["children"][0]["name"])

    # The classes belong to this interpreter: its collector and its object class know them.
    print([any(o is cls for o in gc.get_objects()) and cls in object.__subclasses__() for cls in (Node, SearchType)])
    # Importing again in the same interpreter gives a new module with the same classes.
    del sys.modules["vorlane"]
    import vorlane as again
    print(again is not vorlane, again.Node is Node, again.SearchType is SearchType)

    class LateCaller:
        # Module globals may be gone when this runs: it keeps what it uses.
        def __del__(self, write=os.write, Node=Node, write_string=vorlane.write_string):
            write(1, ("late " + write_string(Node("late", text="x", attrs={"k": "v"}), indent=0,
                                              default_xml_def=False) + "\\n").encode())

    holder = types.ModuleType("late_caller_holder")
    holder.caller = LateCaller()
    holder.tree = root
    sys.modules[holder.__name__] = holder
    """
)

ROUND_OUTPUT = [
    "c {'id': '7'} A & B None",
    "[Node(b)] [Node(b)]",
    "True '<c id=\"7\">\\n<b lang=\"en\">A &amp; B</b>\\n</c>'",
    "ValueError malformed XML at byte 3: expected </a>, found </b>",
    "TypeError 'int' object is not an instance of 'Sequence'",
    "TypeError Node.__new__() got an unexpected keyword argument 'nam'",
    "TypeError write_string() got an unexpected keyword argument 'spacing'",
    "c",
    "[True, True]",
    "True True True",
    'late <late k="v">x</late>',
]


def link_arguments():
    """The linker arguments for this interpreter's libpython: the shared library
    when there is one, else the static one, with the libraries of the modules built
    into it and its symbols exported so that extension modules loaded later find
    them. None when there is neither."""
    config = sysconfig.get_config_var
    version = config("LDVERSION") or config("VERSION")
    libs = (config("LIBS") or "").split() + (config("SYSLIBS") or "").split()
    libdir = config("LIBDIR")
    if libdir and (Path(libdir) / f"libpython{version}.so").exists():
        return [f"-L{libdir}", f"-lpython{version}", f"-Wl,-rpath,{libdir}", *libs]
    for directory in filter(None, (config("LIBPL"), libdir)):
        static = Path(directory) / (config("LIBRARY") or f"libpython{version}.a")
        if static.exists():
            # A static libpython is rarely position-independent.
            return ["-no-pie", str(static), *(config("LINKFORSHARED") or "").split(),
                    *(config("MODLIBS") or "").split(), *libs]
    return None


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    link = link_arguments()
    if link is None:
        pytest.skip("this interpreter has no libpython to link against")
    directory = tmp_path_factory.mktemp("embedding")
    source = directory / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = directory / "embed"
    paths = sysconfig.get_paths()
    includes = sorted({f"-I{paths['include']}", f"-I{paths['platinclude']}"})
    # The compiler runs without whatever runtime the test process preloads.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    subprocess.run([compiler, *includes, "-o", str(program), str(source), *link], check=True, env=env)
    return program


def test_module_works_in_each_of_several_interpreters_in_turn(embedding_program):
    rounds = 3
    env = dict(os.environ)
    env["PYTHONHOME"] = os.pathsep.join([sys.base_prefix, sys.base_exec_prefix])
    env["PYTHONPATH"] = str(Path(vorlane.__file__).parent)
    env["PYTHONNOUSERSITE"] = "1"
    # Each finished interpreter leaves memory behind by its own design; that is not
    # what this test looks for.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    completed = subprocess.run(
        [str(embedding_program), str(rounds), ROUND_SCRIPT], capture_output=True, text=True, timeout=300, env=env
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    expected = []
    for round_number in range(1, rounds + 1):
        expected += ROUND_OUTPUT + [f"round {round_number} finalized"]
    assert completed.stdout.splitlines() == expected
