"""The installed type stubs: mypy in strict mode accepts them and the typed example
built on them, refuses wrong calls with the types the stubs give, and stubtest finds
nothing in them that the module contradicts. The example also runs, so it says what the
module does."""

import pathlib
import subprocess
import sys
import textwrap

import typed_example

HERE = pathlib.Path(__file__).parent


def _mypy(tmp_path, *args):
    # Run outside the source tree, so `orlith` is the installed package with its stubs.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *args],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)


def test_strict_mypy_accepts_the_stubs_and_the_typed_example(tmp_path):
    for args in (["-p", "orlith"], [str(HERE / "typed_example.py")]):
        checked = _mypy(tmp_path, *args)
        assert (checked.returncode, checked.stdout) == (0, "Success: no issues found in 1 source file\n"), checked


def test_strict_mypy_refuses_wrong_calls(tmp_path):
    (tmp_path / "wrong.py").write_text(textwrap.dedent("""\
        import orlith
        db = orlith.Database.open("k.db")
        db.traverse_ids(5)
        db.keyword_search("x", raw="yes")
        orlith.ConceptUpsert("a", "A")
        rows: str = db.write_bulk_atomic([])
        """))
    checked = _mypy(tmp_path, "--no-error-summary", "--hide-error-context", "wrong.py")
    assert checked.stdout.splitlines() == [
        'wrong.py:3: error: Argument 1 to "traverse_ids" of "Database" has incompatible type "int"; expected "str"  '
        "[arg-type]",
        'wrong.py:4: error: Argument "raw" to "keyword_search" of "Database" has incompatible type "str"; expected '
        '"bool"  [arg-type]',
        'wrong.py:5: error: Missing named argument "valid_from" for "ConceptUpsert"  [call-arg]',
        'wrong.py:5: note: "ConceptUpsert" defined in "orlith"',
        'wrong.py:6: error: Incompatible types in assignment (expression has type "int", variable has type "str")  '
        "[assignment]",
    ]


def test_stubtest_finds_no_mismatch(tmp_path):
    checked = subprocess.run([sys.executable, "-m", "mypy.stubtest", "orlith"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=600)
    assert (checked.returncode, checked.stdout) == (0, "Success: no issues found in 1 module\n"), checked


def test_typed_example_runs(tmp_path):
    assert typed_example.tour(tmp_path / "k.db") == [
        "chunk 3",
        "written 3 + 1",
        "walk ['a', 'b', 'c'] ['a'] True",
        "titles A B C",
        "path (3.0, ['a', 'b', 'c'])",
        "dijkstra {'a': 0.0, 'b': 2.0, 'c': 3.0}",
        "nearest [('a', 0.0)]",
        "keywords ['a', 'b', 'c']",
        "diff [('a', datetime.datetime(2024, 1, 2, 0, 0, tzinfo=datetime.timezone.utc))]",
        "draft edges [('b', 'c')]",
        "state ['a', 'b', 'c'] False",
        "checkpoint busy=False",
        "refused nowhere written=None",
    ]
