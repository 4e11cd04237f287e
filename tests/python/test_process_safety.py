"""korvane under hard conditions: a fit in a forked child, Ctrl-C during a
fit, the model file written through a FIFO and after a killed save, and a
model whose last fit was refused."""
import ctypes
import os
import resource
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane

# Loaded before any fork: the children set their death signal through it
# between fork and exec, where loading a library is not safe.
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1

# Address space a child may take: over twice what any script here needs
# (a stack and an allocator arena reserved per thread), far below what a
# runaway fit would reach.
CHILD_ADDRESS_SPACE = (2 << 30) + (256 << 20) * (os.cpu_count() or 1)

PRELUDE = """\
import numpy as np, korvane, os, signal, sys, threading, time
INHERITED_SIGINT = "ignored" if signal.getsignal(signal.SIGINT) == signal.SIG_IGN else "default"
def interrupt_after(seconds):
    # A process started in the background inherits SIGINT ignored, and the
    # interpreter then installs no KeyboardInterrupt for it: the script
    # asks for the Ctrl-C behaviour it tests.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT)).start()
"""


def run_script(body, timeout=60, sigint=None):
    """Runs `body` in a fresh interpreter (a hang or crash stays there),
    started with `sigint` as its SIGINT disposition (None: this process's);
    returns its stdout lines. A child that outlives its time or this
    process is killed: a fit whose signal was lost would run on unbounded."""
    parent = os.getpid()

    def at_spawn():
        # Dies with this process: a runner that kills the tests leaves no
        # endless fit behind.
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the parent died before the line above
            os._exit(1)
        resource.setrlimit(resource.RLIMIT_AS, (CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE))
        if sigint is not None:
            signal.signal(signal.SIGINT, sigint)

    p = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True, preexec_fn=at_spawn)
    timed_out = False
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        if p.returncode is None:
            # Not reaped yet, so the group id is still the child's: the group
            # goes, whether time ran out or this run was stopped.
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
    assert not timed_out, f"killed after {timeout} s\n{out}{err}"
    assert p.returncode == 0, err
    return out.split()


def test_fit_in_a_forked_child_completes_with_identical_results():
    # The parent trains first on several threads, so its worker pool exists
    # when multiprocessing forks.
    out = run_script("""
        import multiprocessing as mp
        rng = np.random.default_rng(0)
        x = rng.normal(size=(20000, 8))
        y = x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=20000)
        def train():
            m = korvane.KorvaneModel(num_bins=64, max_depth=5)
            m.fit(x, y, 30)
            return m.predict(x)
        parent = train()
        def child(q):
            q.put(bool(np.array_equal(train(), parent)))
        ctx = mp.get_context("fork")
        q = ctx.Queue()
        p = ctx.Process(target=child, args=(q,))
        p.start()
        p.join(60)
        print(p.exitcode, q.get(timeout=5) if p.exitcode == 0 else "hung")
    """)
    assert out == ["0", "True"]


INTERRUPT = """
    print(INHERITED_SIGINT)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(100000, 10))
    y = x[:, 0] + rng.normal(size=100000)
    m = korvane.KorvaneModel(num_bins=64, max_depth=6)
    if {pretrained}:
        m.fit(x[:500], y[:500], 3)
    interrupt_after(0.5)
    t = time.monotonic()
    try:
        m.fit(x, y, 10**9)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - t)
    try:
        m.predict(x[:5])
        print("trained", m.n_trees())
    except RuntimeError:
        print("untrained", m.n_trees())
"""


@pytest.mark.parametrize("pretrained", [False, True])
@pytest.mark.parametrize("inherited", ["default", "ignored"])
def test_sigint_stops_a_long_fit_within_a_round(pretrained, inherited):
    # A job started in the background begins with SIGINT ignored; the
    # script's own handler must hear its Ctrl-C all the same.
    sigint = signal.SIG_IGN if inherited == "ignored" else signal.SIG_DFL
    out = run_script(INTERRUPT.format(pretrained=pretrained), sigint=sigint)
    assert out[0] == inherited
    assert out[1] == "interrupted"
    assert float(out[2]) < 3.0
    # Nothing partial is kept: the model is left untrained, as after any
    # failed fit.
    assert out[3:] == ["untrained", "0"]


def test_a_signal_pending_as_a_fit_begins_is_not_swallowed():
    # Python code run while a fit set up its signal check would run a
    # pending handler and have to clear its KeyboardInterrupt: the fit then
    # ran on, deaf to later signals. Here the first signal lands in such
    # code if any runs; the timer's is the fallback.
    out = run_script("""
        rng = np.random.default_rng(0)
        x = rng.normal(size=(20000, 5))
        m = korvane.KorvaneModel(num_bins=32, max_depth=4)
        interrupt_after(1.0)
        real = threading.main_thread
        def main_thread():
            os.kill(os.getpid(), signal.SIGINT)
            return real()
        threading.main_thread = main_thread
        try:
            m.fit(x, x[:, 0], 10**9)
        except KeyboardInterrupt:
            print("interrupted", m.n_trees())
    """)
    assert out == ["interrupted", "0"]


def test_a_handler_that_raises_stops_a_fit_binned_too():
    out = run_script("""
        class Stop(Exception):
            pass
        def handler(*_):
            raise Stop()
        signal.signal(signal.SIGUSR1, handler)
        rng = np.random.default_rng(1)
        x = rng.normal(size=(50000, 8))
        ds = korvane.KorvaneDataset(x, x[:, 0], num_bins=64)
        m = korvane.KorvaneModel(num_bins=64, max_depth=6)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        try:
            m.fit_binned(ds, 10**9)
        except Stop:
            print("stopped", m.n_trees())
    """)
    assert out == ["stopped", "0"]


def test_a_fit_on_another_thread_is_not_stopped_by_signals_of_the_main_thread():
    out = run_script("""
        hits = []
        signal.signal(signal.SIGUSR1, lambda *_: hits.append(1))
        rng = np.random.default_rng(2)
        x = rng.normal(size=(3000, 4))
        m = korvane.KorvaneModel(num_bins=32, max_depth=4)
        t = threading.Thread(target=m.fit, args=(x, x[:, 0], 200))
        t.start()
        os.kill(os.getpid(), signal.SIGUSR1)
        t.join()
        time.sleep(0.05)
        print(m.n_trees(), len(hits))
    """)
    assert out == ["200", "1"]


def test_save_to_a_fifo_lets_other_threads_run():
    # The writer blocks in open() until a reader comes; with the lock held
    # the main thread could not even return from its sleep.
    out = run_script("""
        import threading, tempfile
        rng = np.random.default_rng(0)
        x = rng.normal(size=(200, 3))
        m = korvane.KorvaneModel(num_bins=16, max_depth=3)
        m.fit(x, x[:, 0], 3)
        d = tempfile.mkdtemp()
        fifo = os.path.join(d, "pipe")
        os.mkfifo(fifo)
        t = threading.Thread(target=m.save_model, args=(fifo,))
        t.start()
        time.sleep(0.2)
        print("main-ran")
        with open(fifo, "rb") as f:
            data = f.read()
        t.join()
        print(data[:1] == b"{" or data[:1] == b"[")
        # Loading waits for a writer the same way.
        loaded = []
        t = threading.Thread(target=lambda: loaded.append(korvane.KorvaneModel.load_model(fifo)))
        t.start()
        time.sleep(0.2)
        print("main-ran")
        with open(fifo, "wb") as f:
            f.write(data)
        t.join()
        print(bool(np.array_equal(loaded[0].predict(x), m.predict(x))))
    """, timeout=30)
    assert out == ["main-ran", "True", "main-ran", "True"]


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def trained(n_features=3):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, n_features))
    m = korvane.KorvaneModel(num_bins=16, max_depth=3)
    m.fit(x, x[:, 0], 4)
    return m, x


def test_next_save_removes_only_stale_temp_files_of_its_target(tmp_path):
    m, x = trained()
    dead, live = dead_pid(), os.getpid()
    stale = [f".m.json.tmp-{dead}-0123456789abcdef", f".m.json.tmp-{dead}-fedcba9876543210"]
    kept = [
        f".m.json.tmp-{live}-0123456789abcdef",      # a save still running
        f".other.json.tmp-{dead}-0123456789abcdef",  # another target
        f".m.json.tmp-{dead}-0123456789ABCDEF",      # not our name
        f".m.json.tmp-{dead}-0123456789abcde",
        f"m.json.tmp-{dead}-0123456789abcdef",
        f".m.json.tmp-x{dead}-0123456789abcdef",
        "notes.txt",
    ]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"partial")
    os.mkdir(tmp_path / f".m.json.tmp-{dead}-aaaaaaaaaaaaaaaa")  # not a file
    m.save_model(str(tmp_path / "m.json"))
    left = set(os.listdir(tmp_path))
    assert left == set(kept) | {"m.json", f".m.json.tmp-{dead}-aaaaaaaaaaaaaaaa"}
    np.testing.assert_array_equal(korvane.KorvaneModel.load_model(str(tmp_path / "m.json")).predict(x),
                                  m.predict(x))


def test_a_refused_fit_leaves_a_model_that_saves_and_loads(tmp_path):
    # The refused fit records the width of its x beside the earlier bins.
    m, x = trained(3)
    wide = np.zeros((50, 5))
    with pytest.raises(ValueError):
        m.fit(wide, np.full(50, np.nan), 3)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = korvane.KorvaneModel.load_model(path)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    assert len(loaded.feature_split_counts()) == len(m.feature_split_counts())


def test_memory_follows_the_trees_actually_grown():
    # Three rows grow trees of a few nodes; each must cost about its nodes,
    # not the room a depth-6 tree could need. An endless fit on them is
    # stopped by Ctrl-C like any other.
    out = run_script("""
        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        x = np.array([[0.0], [1.0], [2.0]])
        y = np.array([0.0, 1.0, 2.0])
        m = korvane.KorvaneModel()
        m.fit(x, y, 10)
        before = rss()
        m.fit(x, y, 20000)
        print(m.n_trees(), max(n for n, _ in m.tree_info()), (rss() - before) // m.n_trees())
        interrupt_after(0.5)
        try:
            m.fit(x, y, 2**64 - 1)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert out[0] == "20000" and int(out[1]) <= 3
    assert int(out[2]) < 6000, f"{out[2]} bytes per tree"
    assert out[3] == "interrupted"


def test_sigint_stops_a_multiclass_fit():
    out = run_script("""
        rng = np.random.default_rng(0)
        x = rng.normal(size=(50000, 6))
        y = np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float64)
        m = korvane.KorvaneModel(task="multiclass", num_bins=32, max_depth=4)
        interrupt_after(0.5)
        t = time.monotonic()
        try:
            m.fit(x, y, 10**9)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - t, m.n_trees())
    """)
    assert out[0] == "interrupted" and float(out[1]) < 3.0 and out[2] == "0"
