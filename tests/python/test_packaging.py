"""What the built extension asks of the machine it runs on: the C and C++ runtimes and
libsqlite3, nothing else; one exported symbol; a refusal at import of a libsqlite3 older
than the build's; and a wheel that carries the type stubs and installs and works in a fresh
virtual environment."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile

import _orlith

REPO = pathlib.Path(__file__).resolve().parents[2]
# What a machine without any -dev package or our dependencies' runtime packages has:
# the C library (its dynamic loader, named for the architecture, included) and the C++ runtime.
RUNTIMES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}
SQLITE = "libsqlite3.so.0"
TOO_OLD = re.compile(
    r"ImportError: orlith was built against SQLite (\d+\.\d+\.\d+), but the libsqlite3 loaded in this process is "
    r"3\.1\.0: install libsqlite3 \1 or newer \(the Debian package libsqlite3-0\), or build orlith from source "
    r"against the libsqlite3 of this machine\.")


def needed_beyond_runtimes(module):
    dynamic = subprocess.run(["readelf", "-dW", module], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    return {name for name in needed if name not in RUNTIMES and not name.startswith("ld-linux")}


def exported(module):
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", module], check=True, capture_output=True, text=True)
    # Num: Value Size Type Bind Vis Ndx Name; an undefined symbol has Ndx UND.
    rows = [line.split() for line in symbols.stdout.splitlines()]
    return sorted(r[7] for r in rows if len(r) >= 8 and r[0][:-1].isdigit() and r[6] != "UND" and r[4] != "LOCAL")


def test_the_module_needs_the_runtimes_and_libsqlite3_and_exports_its_entry_point():
    assert (needed_beyond_runtimes(_orlith.__file__), exported(_orlith.__file__)) == ({SQLITE}, ["PyInit__orlith"])


def test_an_older_libsqlite3_is_refused_at_import(tmp_path):
    # A stand-in that reports an old version, put in front of the real library.
    shim_source = tmp_path / "old_sqlite.c"
    shim_source.write_text(textwrap.dedent("""
        int sqlite3_libversion_number(void) { return 3001000; }
        const char *sqlite3_libversion(void) { return "3.1.0"; }
    """))
    shim = tmp_path / "old_sqlite.so"
    subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", "-o", shim, shim_source], check=True)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    done = subprocess.run([sys.executable, "-c", "import orlith"], env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert TOO_OLD.fullmatch(done.stderr.strip().splitlines()[-1]), done.stderr


def test_a_wheel_installs_and_works_in_a_fresh_virtual_environment(tmp_path):
    # The wheel is built the way a user would, reusing the build tree of the installed
    # package; the fresh environment sees none of this one's packages.
    wheels = tmp_path / "wheels"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", wheels,
                    REPO], check=True)
    [wheel] = wheels.glob("orlith-*.whl")
    # The package's type information travels with it.
    with zipfile.ZipFile(wheel) as archive:
        assert {"orlith/__init__.py", "orlith/__init__.pyi", "orlith/py.typed"} <= set(archive.namelist())
    fresh = tmp_path / "fresh"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", fresh], check=True)
    python = fresh / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index", "--no-deps",
                    wheel], check=True)
    script = textwrap.dedent(f"""
        import orlith, _orlith
        with orlith.Database.open({str(tmp_path / "k.db")!r}, snapshot_every_entries=None) as db:
            db.upsert_concept(orlith.ConceptUpsert("ada", "Ada", valid_from="2024-01-01T00:00:00Z"))
            print(_orlith.__file__)
            print(db.traverse_ids("ada", max_depth=1))
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    done = subprocess.run([python, "-c", script], env=env, check=True, capture_output=True, text=True, cwd=tmp_path)
    module, walked = done.stdout.splitlines()
    assert (pathlib.Path(module).is_relative_to(fresh), walked, needed_beyond_runtimes(module)) == (
        True, "['ada']", {SQLITE})
