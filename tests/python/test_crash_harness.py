"""A short run of the kill -9 crash harness (crash_harness.py; run it directly for long
runs): a child writing without pause is killed at random moments, and after each kill
every acknowledged write must still be there, atomic batches whole or absent, and the
ledger's reads must agree with the story its journal tells."""

import crash_harness


def clean(findings):
    return (findings.losses, findings.torn, findings.drift, findings.unexpected) == ([], [], [], [])


def test_kills_between_and_during_writes_lose_nothing(tmp_path):
    findings = crash_harness.run(str(tmp_path), cycles=20, seed=11, archiving=False, report=None)
    assert findings.cycles == 20
    assert findings.acked_ops > 0
    assert clean(findings), findings.summary()


def test_kills_during_archiving(tmp_path):
    findings = crash_harness.run(str(tmp_path), cycles=20, seed=12, report=None)
    assert findings.cycles == 20
    assert findings.acked_ops > 0
    assert clean(findings), findings.summary()
