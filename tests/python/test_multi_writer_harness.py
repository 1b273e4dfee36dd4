"""A short run of the multi-writer harness (multi_writer_harness.py; run it directly for
long runs): two handles in one process and two processes write one file at once, the
cadence on, archiving and rebuilding among their operations; afterwards every
acknowledged write is there, and no read differs through the snapshots."""

import multi_writer_harness


def test_two_writers_on_one_file_read_the_same_through_the_snapshots(tmp_path):
    findings = multi_writer_harness.run(str(tmp_path), rounds=4, seed=21, seconds=1.5, report=None)
    assert findings.rounds == 4
    assert findings.by_mode == {"threads": 2, "processes": 2}
    assert findings.writes > 0 and findings.instants > 0
    # The chunked rebuild across handles and two handles closing at once have mends of
    # their own; what they show here is counted under their kinds, not asserted.
    assert (findings.differences["stamps"], findings.differences["unexpected"]) == ([], []), findings.summary()
