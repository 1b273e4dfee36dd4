"""The exception tree and the conversion of engine errors into it."""

import datetime as dt

import pytest

import _orlith
import orlith

GROUPS = {
    "IntegrityError": [
        "OverlappingIntervalError", "SingleOpenViolationError", "NegativeEdgeWeightError", "CurrentDriftError",
        "RebuildFailedError", "RebuildInterruptedError", "RecordedAtRegressionError", "FutureRecordedAtError",
        "ArchiveSessionLeakedError",
    ],
    "ValidationError": [
        "InvalidEdgeTypeError", "InvalidIdError", "InvalidTimestampError", "InvalidModelNameError",
        "InvalidBranchIdError", "AttributeModeUnstatedError", "HalfLifeWithoutInstantError",
    ],
    "VectorError": ["DimMismatchError", "ModelNotRegisteredError"],
    "TemporalError": [
        "ReplayCorruptError", "SnapshotIncompatibleError", "SnapshotCorruptError", "SnapshotWriteFailedError",
        "PayloadVersionError", "ArchiveViolationError", "ArchiveWindowError", "RecordedInstantUnreachableError",
    ],
    "BranchError": [
        "UnknownBranchError", "BranchExistsError", "BranchNotArchivableError", "BranchArchivedError",
        "ForkPrecedesParentError", "CrossLineageError", "BranchMismatchError",
    ],
    "WriterError": ["WriterUnavailableError", "WriterDroppedResponderError", "WriterStoppedError"],
    "BudgetError": ["SubgraphTooLargeError"],
}
DIRECT = ["OrlithClosedError", "CloseTimeoutError", "EngineError", "MigrationError", "NotFoundError",
          "DiagnosticConnError", "BulkCancelledError"]

# The registration order: root, lifecycle, groups (BranchError later), direct leaves, then
# each group's leaves with BranchError just before its own.
ORDER = (
    ["OrlithError", "OrlithClosedError", "CloseTimeoutError", "IntegrityError", "ValidationError",
     "VectorError", "TemporalError", "WriterError", "BudgetError", "EngineError", "MigrationError",
     "NotFoundError", "DiagnosticConnError", "BulkCancelledError"]
    + GROUPS["IntegrityError"] + GROUPS["ValidationError"] + GROUPS["VectorError"] + GROUPS["TemporalError"]
    + ["BranchError"] + GROUPS["BranchError"] + GROUPS["WriterError"] + GROUPS["BudgetError"]
)


def test_tree_and_registration_order():
    assert len(ORDER) == 52 and len(set(ORDER)) == 52
    start = _orlith.__all__.index("OrlithError")
    assert _orlith.__all__[start:start + 52] == ORDER
    assert issubclass(orlith.OrlithError, Exception)
    for group, leaves in GROUPS.items():
        base = getattr(orlith, group)
        assert base.__bases__ == (orlith.OrlithError,)
        for leaf in leaves:
            assert getattr(orlith, leaf).__bases__ == (base,), leaf
    for name in DIRECT:
        assert getattr(orlith, name).__bases__ == (orlith.OrlithError,), name
    assert not issubclass(orlith.BulkCancelledError, orlith.IntegrityError)
    assert not issubclass(orlith.NegativeEdgeWeightError, orlith.ValidationError)
    assert orlith.BudgetError.__subclasses__() == [orlith.SubgraphTooLargeError]


@pytest.mark.parametrize("name", ORDER)
def test_class_identity(name):
    cls = getattr(_orlith, name)
    assert cls.__module__ == "orlith"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ and cls.__doc__ == cls.__doc__.strip()
    # Attributes belong to instances only: the class adds nothing to Exception's own.
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


def test_docstrings_keep_their_paragraphs_and_dashes():
    doc = orlith.CloseTimeoutError.__doc__
    assert doc.startswith("`close(timeout=...)` gave up waiting for the calls already in flight (0.15.23).\n\n")
    assert doc.count("\n\n") == 2 and "\n\n\n" not in doc
    assert "\u2014 call it again to resume waiting." in doc
    assert orlith.EngineError.__doc__ == "libSQL reported an error."
    assert orlith.FutureRecordedAtError.__doc__.endswith(
        '`Database.open(path, future_stamps="allow")` opens it so it can be read. That is not a repair: '
        "writes made under it inherit the floor."
    )


def test_a_class_called_directly_carries_no_attributes():
    e = orlith.NotFoundError("x")
    assert isinstance(e, orlith.OrlithError)
    assert str(e) == "x" and e.args == ("x",)
    assert not hasattr(e, "written") and not hasattr(e, "id")


def raised(name):
    with pytest.raises(orlith.OrlithError) as info:
        _orlith._raise_db_error(name)
    return info.value


def test_every_variant_raises_its_class_with_written_none():
    names = _orlith._db_error_variants()
    assert len(names) == 42
    for name in names:
        e = raised(name)
        assert type(e).__name__ == name + "Error"
        assert e.written is None
        assert e.args == (str(e),)


# Variant, then its attributes exactly as the sample fields arrive (written aside).
SAMPLE_FIELDS = [
    ("Engine", {}),
    ("Migration", {"to": 42, "reason": "sample-reason"}),
    ("DimMismatch", {"got": 7, "expected": 768, "model": "nomic_v1"}),
    ("BranchArchived", {"branch": "abandoned", "concept": "c1"}),
    ("NegativeEdgeWeight", {"source_id": "src-1", "target_id": "tgt-1", "weight": -1.5}),
    ("ReplayCorrupt", {"seq": 4242, "reason": "sample-reason"}),
    ("PayloadVersion", {"got": 9, "max": 2}),
    ("AttributeModeUnstated",
     {"as_of_valid": "2026-02-03T04:05:06.000007Z", "as_of_recorded": "2026-04-05T06:07:08.000009Z"}),
    ("ArchiveWindow", {"window": dt.timedelta(seconds=90), "reason": "sample-reason"}),
    ("OverlappingInterval", {
        "source_id": "src-1", "target_id": "tgt-1", "edge_type": "LINKS",
        "valid_from": "2026-03-01T00:00:00.000000Z", "valid_to": "2026-09-01T00:00:00.000000Z",
        "existing_from": "2026-01-01T00:00:00.000000Z", "existing_to": "2026-06-01T00:00:00.000000Z",
        "within_batch": False,
    }),
    ("FutureRecordedAt",
     {"stamp": "2065-02-03T04:05:06.000007Z", "limit": "2026-02-04T04:05:06.000007Z", "operation": "open"}),
    ("HalfLifeWithoutInstant", {}),
    ("WriterUnavailable", {}),
    ("WriterDroppedResponder", {}),
    ("BulkCancelled", {}),
]


@pytest.mark.parametrize("name,fields", SAMPLE_FIELDS)
def test_fields_arrive_as_attributes_in_their_python_types(name, fields):
    e = raised(name)
    attrs = {k: v for k, v in vars(e).items() if k not in ("written", "__notes__")}
    assert attrs == fields
    assert list(attrs) == list(fields)  # set in the listed order
    for key, value in fields.items():
        assert type(attrs[key]) is type(value)


@pytest.mark.parametrize("name,message", [
    ("Engine", "engine: Failed to connect to database: `sample`"),
    ("UnknownBranch", "branch ghost is not registered"),
    ("DiagnosticConn", "cannot open sample.db read-only for diagnostics: sample-reason"),
    ("InvalidTimestamp", 'timestamp "not-a-time" is not canonical: sample-reason'),
    ("InvalidBranchId", 'invalid branch id "release ": expected 1-128 characters, no control characters, '
                        "no leading or trailing whitespace"),
    ("WriterUnavailable", "write actor is not running (reopen the Database)"),
    ("BulkCancelled", "the bulk write was cancelled between chunks"),
])
def test_message_is_the_engines(name, message):
    assert str(raised(name)) == message


def test_overlap_sample_names_a_stored_row():
    assert str(raised("OverlappingInterval")).endswith("is already recorded")


def test_unknown_variant_lists_the_known_names():
    with pytest.raises(ValueError) as info:
        _orlith._raise_db_error("Nope")
    known = ", ".join(f'"{n}"' for n in _orlith._db_error_variants())
    assert str(info.value) == f'unknown DbError variant "Nope"; known: [{known}]'
    with pytest.raises(TypeError):
        _orlith._raise_db_error(42)
