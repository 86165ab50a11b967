"""Calls that share the process with other threads and with forked children: objects
dropped by another thread while a call reads them without the lock, children forked
while other threads are inside large calls, and the helper thread of large calls."""

import os
import textwrap

import pytest

from tree_helpers import SANITIZED, run_python

# The address sanitizer's allocator in this toolchain takes no lock around fork(): a
# child forked while another thread holds one of its size-class locks waits on that
# lock forever in its first allocation (a hung child of the first test below, under
# gdb: both its threads in the allocator's size-class lock). The tests that fork
# while other threads allocate run in every other stage.
SANITIZER_FORK = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe under load")

# `functools.partial` passes its stored arguments without a reference of its own,
# so another thread that replaces them frees the tree while the writer renders it,
# unless the writer holds the tree itself.
PARTIAL_RACE = textwrap.dedent(
    """
    import functools, os, sys, tempfile, threading, time, vorlane
    operation = sys.argv[1]
    doc = "<r>" + "".join(f"<c k='v{i}'>text {i}</c>" for i in range(40_000)) + "</r>"
    # The call renders whichever arguments it found: the tree, or the replacement
    # when the other thread came first.
    expected = {vorlane.write_string(vorlane.read_string(doc, "r")), vorlane.write_string(vorlane.Node("s"))}
    path = os.path.join(tempfile.mkdtemp(), "out.xml")
    for attempt in range(30):
        extra = () if operation == "write_string" else (path,)
        p = functools.partial(getattr(vorlane, operation), vorlane.read_string(doc, "r"), *extra)
        replacement = (p.func, (vorlane.Node("s"), *extra), None, None)
        # Thread.start waits until the thread runs; the pause lets the call begin.
        pause = attempt % 10 * 0.0005
        t = threading.Thread(target=lambda: (time.sleep(pause), p.__setstate__(replacement)))
        t.start()
        out = p()
        t.join()
        if operation == "write_file":
            with open(path, encoding="utf-8") as f:
                out = f.read()
        assert out in expected, attempt
    print("ok")
    """
)


@pytest.mark.parametrize("operation", ["write_string", "write_file"])
def test_writer_holds_the_tree_its_caller_drops(operation):
    # Large blocks are given back to the system as soon as they are freed, so that
    # reading a freed tree faults instead of finding its old contents.
    env = {"MALLOC_MMAP_THRESHOLD_": "65536"}
    done = run_python(PARTIAL_RACE.replace("sys.argv[1]", repr(operation)), env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


# Source of a function for the scripts below: runs `call()` while another thread
# watches the process's threads, and returns the ones that appeared meanwhile.
NEW_THREADS_DURING = textwrap.dedent(
    """
    def new_threads_during(call):
        done = threading.Event()
        seen = set()
        def watch():
            while not done.is_set():
                seen.update(os.listdir("/proc/self/task"))
        watcher = threading.Thread(target=watch)
        watcher.start()
        known = set(os.listdir("/proc/self/task"))
        try:
            call()
        finally:
            done.set()
            watcher.join()
        return seen - known
    """
)


# Two threads loop over large reads and writes while the main thread forks: each
# child, with only the forking thread left, does large calls of its own and must get
# them right, without hanging on state the parent's threads held at the fork, and
# must still start the helper thread of large calls where a second processor is
# there to run it.
FORK_UNDER_LOAD = textwrap.dedent(
    """
    import multiprocessing, os, sys, threading, time, vorlane
    NEW_THREADS_DURING
    start_method = sys.argv[1]
    DOC = "<r>" + "".join(f"<c k='v{i}'>text {i} &amp; more</c>" for i in range(100_000)) + "</r>"
    TREE = vorlane.read_string(DOC, "r")
    EXPECTED = vorlane.write_string(TREE)
    TWO_PROCESSORS = len(os.sched_getaffinity(0)) >= 2

    def helper_seen(call):
        # Runs call() while another thread watches for a thread that was not there
        # before: the only thread a call starts is its helper.
        return bool(new_threads_during(lambda: [call() for _ in range(5)]))

    def child_work():
        assert vorlane.write_string(vorlane.read_string(DOC, "r")) == EXPECTED
        if TWO_PROCESSORS:
            assert helper_seen(lambda: vorlane.read_string(DOC, "r")), "no helper thread in the child"
        return "child ok"

    stop = threading.Event()
    def loop(call):
        while not stop.is_set():
            call()
    loops = [threading.Thread(target=loop, args=(lambda: vorlane.read_string(DOC, "r"),)),
             threading.Thread(target=loop, args=(lambda: vorlane.write_string(TREE),))]
    for thread in loops:
        thread.start()
    try:
        for round in range(12):
            time.sleep(0.003 * (round % 5))
            if start_method == "os.fork":
                pid = os.fork()
                if pid == 0:
                    try:
                        child_work()
                        code = 0
                    except BaseException as error:
                        print("child failed:", repr(error), file=sys.stderr)
                        code = 1
                    os._exit(code)
                deadline = time.monotonic() + 60
                while True:
                    finished, status = os.waitpid(pid, os.WNOHANG)
                    if finished:
                        break
                    if time.monotonic() > deadline:
                        os.kill(pid, 9)
                        raise AssertionError(f"child of round {round} hangs")
                    time.sleep(0.01)
                assert os.waitstatus_to_exitcode(status) == 0, round
            else:
                with multiprocessing.get_context("fork").Pool(1) as pool:
                    assert pool.apply_async(child_work).get(timeout=60) == "child ok", round
    finally:
        stop.set()
        for thread in loops:
            thread.join()
    print("ok")
    """
)


@pytest.mark.slow
@SANITIZER_FORK
@pytest.mark.parametrize("start_method", ["os.fork", "multiprocessing"])
def test_children_forked_during_large_calls_work(start_method):
    source = FORK_UNDER_LOAD.replace("sys.argv[1]", repr(start_method))
    done = run_python(source.replace("NEW_THREADS_DURING", NEW_THREADS_DURING), timeout=900)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-3000:]


# A process that may run on one processor only has no core to give a helper thread;
# the same process on two processors starts one.
HELPER_BY_AFFINITY = textwrap.dedent(
    """
    import os, threading, vorlane
    NEW_THREADS_DURING
    os.sched_setaffinity(0, PROCESSORS)
    DOC = "<r>" + "<c k='v'>text</c>" * 200_000 + "</r>"
    print(bool(new_threads_during(lambda: [vorlane.write_string(vorlane.read_string(DOC, "r")) for _ in range(10)])))
    """
)


@pytest.mark.parametrize("processors", [1, 2])
def test_helper_thread_needs_a_second_processor(processors):
    available = sorted(os.sched_getaffinity(0))
    if len(available) < processors:
        pytest.skip(f"this process may use {len(available)} processor(s)")
    source = HELPER_BY_AFFINITY.replace("PROCESSORS", repr(set(available[:processors])))
    source = source.replace("NEW_THREADS_DURING", NEW_THREADS_DURING)
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == str(processors > 1)


# A signal handler forks while read_file waits on a FIFO and two other threads are
# inside large calls. The parent's handler raises, which ends its call; the child's
# returns, so the child's call goes on, reads the rest and must finish cleanly.
FORK_IN_HANDLER = textwrap.dedent(
    """
    import os, signal, sys, threading, time, vorlane
    fifo = sys.argv[1]
    os.mkfifo(fifo)
    DOC = "<r>" + "".join(f"<c k='v{i}'>text {i}</c>" for i in range(100_000)) + "</r>"
    TREE = vorlane.read_string(DOC, "r")
    stop = threading.Event()
    def loop(call):
        while not stop.is_set():
            call()
    loops = [threading.Thread(target=loop, args=(lambda: vorlane.read_string(DOC, "r"),)),
             threading.Thread(target=loop, args=(lambda: vorlane.write_string(TREE),))]
    for thread in loops:
        thread.start()
    forked = []
    forking = []

    class Forked(Exception):
        pass

    writer = []

    def on_alarm(signum, frame):
        # Once only, in the child too: it may inherit an alarm the parent had not yet handled.
        if forking:
            return
        forking.append(True)
        pid = os.fork()
        if pid:
            signal.setitimer(signal.ITIMER_REAL, 0)
            forked.append(pid)
            raise Forked
        # The child's copy of the writing end would keep its own read from ending.
        os.close(writer[0])

    def feed():
        with open(fifo, "w", encoding="utf-8") as f:
            writer.append(f.fileno())
            f.write(DOC[: len(DOC) // 2])
            f.flush()
            while not forked:
                time.sleep(0.01)
            f.write(DOC[len(DOC) // 2 :])

    signal.signal(signal.SIGALRM, on_alarm)
    feeder = threading.Thread(target=feed)
    feeder.start()
    # Again every 50 ms until it forks: an alarm that comes while the call is between
    # two reads only marks the handler due, and the next read waits for data that the
    # feeder holds back until the fork (as any blocking read in the interpreter would).
    signal.setitimer(signal.ITIMER_REAL, 0.3, 0.05)
    try:
        node = vorlane.read_file(fifo, "r")
    except Forked:
        pass
    else:
        # The child: its call has read the whole document.
        os._exit(0 if vorlane.write_string(node) == vorlane.write_string(TREE) else 1)
    feeder.join()
    stop.set()
    for thread in loops:
        thread.join()
    deadline = time.monotonic() + 60
    while True:
        finished, status = os.waitpid(forked[0], os.WNOHANG)
        if finished:
            break
        if time.monotonic() > deadline:
            os.kill(forked[0], 9)
            raise AssertionError("the child hangs")
        time.sleep(0.01)
    print(os.waitstatus_to_exitcode(status))
    """
)


@SANITIZER_FORK
def test_child_forked_by_a_handler_inside_read_file_finishes_it(tmp_path):
    done = run_python(FORK_IN_HANDLER.replace("sys.argv[1]", repr(str(tmp_path / "fifo"))), timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "0"), done.stderr[-3000:]
