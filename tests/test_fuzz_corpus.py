"""Replays the committed fuzz corpora (seeds and every input that once
crashed a target) through the libFuzzer targets, when they are built
(scripts/fuzz_smoke.sh builds them into build/fuzz; CI does not)."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("OMBRIX_FUZZ_DIR", ROOT / "build" / "fuzz"))
TARGETS = sorted(p.stem for p in (ROOT / "tests" / "fuzz").glob("*_fuzz.cpp"))


def test_every_target_has_a_seed_corpus():
    for t in TARGETS:
        assert any((ROOT / "tests" / "fuzz" / "corpus" / t).iterdir()), t


@pytest.mark.parametrize("target", TARGETS)
def test_corpus_replays_clean(target, tmp_path):
    exe = BUILD / target
    if not exe.exists():
        pytest.skip(f"{exe} is not built")
    inputs = sorted(str(p) for p in (ROOT / "tests" / "fuzz" / "corpus" / target).iterdir())
    env = dict(os.environ, UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    done = subprocess.run([str(exe), "-rss_limit_mb=2048", "-timeout=20", *inputs], cwd=tmp_path,
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
