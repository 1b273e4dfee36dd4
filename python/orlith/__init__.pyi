# The types of the orlith package: every class, function, constant and exception it
# re-exports from the extension module _orlith. The package's tests check this file
# against the module with mypy's stubtest, so a change to the binding shows up here.

import datetime
import os
import pathlib
import types
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import ClassVar, Final, Literal, Protocol, SupportsFloat, TypedDict, final, type_check_only

from typing_extensions import Never, Self, TypeAlias

__version__: str
__all__ = [
    "__version__", "OrlithError", "OrlithClosedError", "CloseTimeoutError", "IntegrityError", "ValidationError",
    "VectorError", "TemporalError", "WriterError", "BudgetError", "EngineError", "MigrationError", "NotFoundError",
    "DiagnosticConnError", "BulkCancelledError", "OverlappingIntervalError", "SingleOpenViolationError",
    "NegativeEdgeWeightError", "CurrentDriftError", "RebuildFailedError", "RebuildInterruptedError",
    "RecordedAtRegressionError", "FutureRecordedAtError", "ArchiveSessionLeakedError", "InvalidEdgeTypeError",
    "InvalidIdError", "InvalidTimestampError", "InvalidModelNameError", "InvalidBranchIdError",
    "AttributeModeUnstatedError", "HalfLifeWithoutInstantError", "DimMismatchError", "ModelNotRegisteredError",
    "ReplayCorruptError", "SnapshotIncompatibleError", "SnapshotCorruptError", "SnapshotWriteFailedError",
    "PayloadVersionError", "ArchiveViolationError", "ArchiveWindowError", "RecordedInstantUnreachableError",
    "BranchError", "UnknownBranchError", "BranchExistsError", "BranchNotArchivableError", "BranchArchivedError",
    "ForkPrecedesParentError", "CrossLineageError", "BranchMismatchError", "WriterUnavailableError",
    "WriterDroppedResponderError", "WriterStoppedError", "SubgraphTooLargeError", "AttributeMode", "ConceptUpsert",
    "EdgeAssertion", "Annotation", "Interval", "OPEN", "NodeAttributes", "NodeData", "EdgeRef", "Subgraph",
    "ReadPlan", "MaterializedState", "ArchiveReport", "RehydrateReport", "ChainCheck", "CHAIN_CHECK_SAMPLE_LIMIT",
    "RebuildReport", "KindMetrics", "MetricsSnapshot", "CheckpointReport", "BUCKET_BOUNDS_MICROS", "VectorHit",
    "FilterStrategy", "CostEstimate", "RRF_K", "Branch", "Divergence", "Database", "CancelToken", "engine_linked",
    "chunk_budget_ms", "estimate_bulk_hold", "BULK_ATOMIC_WARN_HOLD", "MAX_ARCHIVE_SESSIONS", "CHUNK_ROWS_EDGES",
    "CHUNK_ROWS_CONCEPTS", "CHUNK_ROWS_ANNOTATIONS", "CHUNK_ROWS_EMBEDDINGS",
]

# An instant: an aware datetime or canonical text ("2024-05-01T10:00:00Z"); None is
# the open end, or no instant where one is optional.
_Instant: TypeAlias = datetime.datetime | str | None
# A span: a timedelta or a number of seconds.
_Span: TypeAlias = datetime.timedelta | float
# One SQL value as diagnostic_query binds and returns it.
_SqlValue: TypeAlias = int | float | str | bytes | None
# (source, target, edge_type, valid_from, valid_to); valid_to None when open.
_EdgeTuple: TypeAlias = tuple[str, str, str, datetime.datetime, datetime.datetime | None]
# The same with the lineage that holds the belief.
_BeliefTuple: TypeAlias = tuple[str, str, str, datetime.datetime, datetime.datetime | None, str]

@type_check_only
class _Vector(Protocol):
    """A sequence of numbers: a list, a tuple, an array.array, a numpy array."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat: ...

# An embedding: a sequence of numbers, or packed little-endian float32 bytes.
_Embedding: TypeAlias = _Vector | bytes

@type_check_only
class _BindingType(type):
    """The metaclass the binding's classes share."""

@type_check_only
class _Handed(metaclass=_BindingType):
    """A class without a constructor: its instances come from the ledger's calls, and
    calling the class raises TypeError whatever it is given."""

    def __new__(cls, *args: Never, **kwargs: Never) -> Self: ...
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...

@type_check_only
class _Progress(TypedDict):
    written: int
    total: int
    rows: int
    held_ms: float

@type_check_only
class _SubgraphDict(TypedDict):
    nodes: dict[str, NodeData]
    out_adj: dict[str, list[EdgeRef]]
    in_adj: dict[str, list[EdgeRef]]

# ---- exceptions -------------------------------------------------------------------

class OrlithError(Exception):
    written: int | None

class OrlithClosedError(OrlithError): ...

class CloseTimeoutError(OrlithError):
    in_flight: int
    waited: float

class IntegrityError(OrlithError): ...
class ValidationError(OrlithError): ...
class VectorError(OrlithError): ...
class TemporalError(OrlithError): ...
class WriterError(OrlithError): ...
class BudgetError(OrlithError): ...
class EngineError(OrlithError): ...

class MigrationError(OrlithError):
    to: int
    reason: str

class NotFoundError(OrlithError):
    id: str

class DiagnosticConnError(OrlithError):
    path: str
    reason: str

class BulkCancelledError(OrlithError): ...

class OverlappingIntervalError(IntegrityError):
    source_id: str
    target_id: str
    edge_type: str
    valid_from: str
    valid_to: str
    existing_from: str
    existing_to: str
    within_batch: bool

class SingleOpenViolationError(IntegrityError):
    source_id: str
    target_id: str
    edge_type: str

class NegativeEdgeWeightError(IntegrityError):
    source_id: str
    target_id: str
    weight: float

class CurrentDriftError(IntegrityError):
    n: int

class RebuildFailedError(IntegrityError):
    n: int

class RebuildInterruptedError(IntegrityError):
    reason: str

class RecordedAtRegressionError(IntegrityError):
    got: str
    had: str

class FutureRecordedAtError(IntegrityError):
    stamp: str
    limit: str
    operation: str

class ArchiveSessionLeakedError(IntegrityError):
    marker: str

class InvalidEdgeTypeError(ValidationError):
    edge_type: str

class InvalidIdError(ValidationError):
    id: str
    reason: str

class InvalidTimestampError(ValidationError):
    value: str
    reason: str

class InvalidModelNameError(ValidationError):
    model: str

class InvalidBranchIdError(ValidationError):
    branch: str

class AttributeModeUnstatedError(ValidationError):
    as_of_valid: str | None
    as_of_recorded: str | None

class HalfLifeWithoutInstantError(ValidationError): ...

class DimMismatchError(VectorError):
    got: int
    expected: int
    model: str

class ModelNotRegisteredError(VectorError):
    model: str
    table: str

class ReplayCorruptError(TemporalError):
    seq: int
    reason: str

class SnapshotIncompatibleError(TemporalError):
    path: str
    reason: str

class SnapshotCorruptError(TemporalError):
    path: str
    reason: str

class SnapshotWriteFailedError(TemporalError):
    path: str
    reason: str

class PayloadVersionError(TemporalError):
    got: int
    max: int

class ArchiveViolationError(TemporalError):
    table: str

class ArchiveWindowError(TemporalError):
    window: datetime.timedelta
    reason: str

class RecordedInstantUnreachableError(TemporalError):
    ts: str

class BranchError(OrlithError): ...

class UnknownBranchError(BranchError):
    branch: str

class BranchExistsError(BranchError):
    branch: str

class BranchNotArchivableError(BranchError):
    branch: str
    reason: str

class BranchArchivedError(BranchError):
    branch: str
    concept: str

class ForkPrecedesParentError(BranchError):
    branch: str
    parent: str
    forked_at: str
    parent_forked_at: str

class CrossLineageError(BranchError):
    id: str
    held_by: str
    attempted: str

class BranchMismatchError(BranchError):
    view: str
    named: str

class WriterUnavailableError(WriterError): ...
class WriterDroppedResponderError(WriterError): ...

class WriterStoppedError(WriterError):
    reason: str

class SubgraphTooLargeError(BudgetError):
    n: int
    budget: int

# ---- values -----------------------------------------------------------------------

@final
class AttributeMode(_Handed):
    CURRENT: ClassVar[AttributeMode]
    AT_TIME: ClassVar[AttributeMode]
    OMIT: ClassVar[AttributeMode]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class ConceptUpsert(metaclass=_BindingType):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        id: str,
        title: str,
        *,
        valid_from: _Instant,
        content: str = ...,
        embedding_model: str | None = None,
        valid_to: _Instant = None,
        retired: bool = False,
        branch: str | None = None,
    ) -> Self: ...
    def __init__(
        self,
        id: str,
        title: str,
        *,
        valid_from: _Instant,
        content: str = ...,
        embedding_model: str | None = None,
        valid_to: _Instant = None,
        retired: bool = False,
        branch: str | None = None,
    ) -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def title(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def embedding_model(self) -> str | None: ...
    @property
    def valid_from(self) -> datetime.datetime | None: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    @property
    def retired(self) -> bool: ...
    @property
    def branch(self) -> str | None: ...
    def on_branch(self, branch: str) -> ConceptUpsert: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class EdgeAssertion(metaclass=_BindingType):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        source: str,
        target: str,
        edge_type: str,
        *,
        valid_from: _Instant,
        valid_to: _Instant = None,
        weight: float = 1.0,
        properties: str = ...,
        branch: str | None = None,
    ) -> Self: ...
    def __init__(
        self,
        source: str,
        target: str,
        edge_type: str,
        *,
        valid_from: _Instant,
        valid_to: _Instant = None,
        weight: float = 1.0,
        properties: str = ...,
        branch: str | None = None,
    ) -> None: ...
    @property
    def source(self) -> str: ...
    @property
    def target(self) -> str: ...
    @property
    def edge_type(self) -> str: ...
    @property
    def valid_from(self) -> datetime.datetime | None: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    @property
    def weight(self) -> float: ...
    @property
    def properties(self) -> str: ...
    @property
    def branch(self) -> str | None: ...
    def on_branch(self, branch: str) -> EdgeAssertion: ...
    def interval(self) -> Interval: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class Annotation(metaclass=_BindingType):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, concept_id: str, label: str, value: str) -> Self: ...
    def __init__(self, concept_id: str, label: str, value: str) -> None: ...
    @property
    def concept_id(self) -> str: ...
    @property
    def label(self) -> str: ...
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class Interval(metaclass=_BindingType):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, valid_from: _Instant, valid_to: _Instant = None) -> Self: ...
    def __init__(self, valid_from: _Instant, valid_to: _Instant = None) -> None: ...
    @property
    def valid_from(self) -> datetime.datetime | None: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    def is_open(self) -> bool: ...
    def contains(self, ts: _Instant) -> bool: ...
    def overlaps(self, other: Interval) -> bool: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

OPEN: Final[str]

# ---- graph results ----------------------------------------------------------------

@final
class NodeAttributes(_Handed):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def id(self) -> str: ...
    @property
    def title(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def embedding_model(self) -> str | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class NodeData(_Handed):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def title(self) -> str: ...
    @property
    def content(self) -> str | None: ...
    @property
    def embedding_model(self) -> str | None: ...
    @property
    def valid_from(self) -> datetime.datetime: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class EdgeRef(_Handed):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def node(self) -> str: ...
    @property
    def edge_type(self) -> str: ...
    @property
    def weight(self) -> float: ...
    @property
    def valid_from(self) -> datetime.datetime: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class Subgraph(_Handed):
    def out_edges(self, node: str) -> list[EdgeRef]: ...
    def in_edges(self, node: str) -> list[EdgeRef]: ...
    def degree(self, node: str) -> int: ...
    def weighted_degree(self, node: str) -> float: ...
    def total_weight(self) -> float: ...
    def edge_count(self) -> int: ...
    def estimated_bytes(self) -> int: ...
    def is_closed(self) -> bool: ...
    def node(self, node: str) -> NodeData | None: ...
    def to_dict(self) -> _SubgraphDict: ...
    def dijkstra(self, start: str) -> dict[str, float]: ...
    def astar(
        self, start: str, goal: str, heuristic: Callable[[str, str], float] | None = None
    ) -> tuple[float, list[str]] | None: ...
    def scc(self) -> list[list[str]]: ...
    def k_core(self, k: int) -> set[str]: ...
    def modularity(self, communities: dict[str, int]) -> float: ...
    def louvain(self) -> dict[str, int]: ...
    def __len__(self) -> int: ...
    def __contains__(self, node: str) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...

@final
class ReadPlan(metaclass=_BindingType):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls, *, branch: str | None = None, valid: _Instant = None, recorded: _Instant = None, limit: int | None = None
    ) -> Self: ...
    def __init__(
        self, *, branch: str | None = None, valid: _Instant = None, recorded: _Instant = None, limit: int | None = None
    ) -> None: ...
    @property
    def branch(self) -> str | None: ...
    @property
    def valid(self) -> datetime.datetime | None: ...
    @property
    def recorded(self) -> datetime.datetime | None: ...
    @property
    def limit(self) -> int | None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

# ---- history ----------------------------------------------------------------------

@final
class MaterializedState(_Handed):
    @property
    def seq_anchor(self) -> int: ...
    @property
    def timestamp(self) -> datetime.datetime | None: ...
    @property
    def concepts(self) -> dict[str, NodeAttributes]: ...
    @property
    def edges(self) -> list[_BeliefTuple]: ...
    @property
    def predates_recorded_history(self) -> bool: ...

@final
class ArchiveReport(_Handed):
    @property
    def links_archived(self) -> int: ...
    @property
    def concepts_archived(self) -> int: ...
    @property
    def log_entries_archived(self) -> int: ...
    @property
    def horizon(self) -> int | None: ...

@final
class RehydrateReport(_Handed):
    @property
    def concepts_rehydrated(self) -> int: ...
    @property
    def rowids_reassigned(self) -> int: ...

@final
class ChainCheck(_Handed):
    def diverged(self) -> bool: ...
    @property
    def timestamp(self) -> datetime.datetime | None: ...
    @property
    def composed_anchor(self) -> int: ...
    @property
    def folded_anchor(self) -> int: ...
    @property
    def composed_concepts(self) -> int: ...
    @property
    def folded_concepts(self) -> int: ...
    @property
    def composed_edges(self) -> int: ...
    @property
    def folded_edges(self) -> int: ...
    @property
    def concept_disagreements(self) -> list[str]: ...
    @property
    def edge_disagreements(self) -> list[str]: ...
    @property
    def truncated(self) -> bool: ...

CHAIN_CHECK_SAMPLE_LIMIT: Final[int]

# ---- observability ----------------------------------------------------------------

@final
class RebuildReport(_Handed):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def rows_rebuilt(self) -> int: ...
    @property
    def drift_after(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class KindMetrics(_Handed):
    @property
    def kind(self) -> str: ...
    @property
    def turns(self) -> int: ...
    @property
    def over_budget(self) -> int: ...
    @property
    def mean(self) -> datetime.timedelta: ...
    @property
    def longest(self) -> datetime.timedelta: ...
    @property
    def buckets(self) -> list[int]: ...

@final
class MetricsSnapshot(_Handed):
    def violations(self) -> list[KindMetrics]: ...
    def exempt_costs(self) -> list[KindMetrics]: ...
    @property
    def kinds(self) -> list[KindMetrics]: ...
    @property
    def turns(self) -> int: ...
    @property
    def longest(self) -> tuple[str, datetime.timedelta] | None: ...
    @property
    def depth_samples(self) -> int: ...
    @property
    def high_depth_mean(self) -> float: ...
    @property
    def high_depth_max(self) -> int: ...
    @property
    def low_depth_mean(self) -> float: ...
    @property
    def low_depth_max(self) -> int: ...
    @property
    def low_starved_turns(self) -> int: ...
    @property
    def low_starved_run_max(self) -> int: ...

@final
class CheckpointReport(_Handed):
    @property
    def busy(self) -> bool: ...
    @property
    def log_frames(self) -> int: ...
    @property
    def checkpointed_frames(self) -> int: ...
    def is_complete(self) -> bool: ...

BUCKET_BOUNDS_MICROS: Final[list[int]]

# ---- search -----------------------------------------------------------------------

@final
class VectorHit(_Handed):
    @property
    def concept_id(self) -> str: ...
    @property
    def score(self) -> float: ...
    @property
    def vector_rank(self) -> int | None: ...
    @property
    def keyword_rank(self) -> int | None: ...

@final
class FilterStrategy(_Handed):
    POST_FILTER: ClassVar[FilterStrategy]
    PRE_FILTER_CTE: ClassVar[FilterStrategy]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class CostEstimate(_Handed):
    @property
    def strategy(self) -> FilterStrategy: ...
    @property
    def candidates(self) -> int: ...
    @property
    def candidates_capped(self) -> bool: ...
    @property
    def post_filter_bytes(self) -> int: ...
    @property
    def pre_filter_bytes(self) -> int: ...
    @property
    def k_prime(self) -> int: ...

RRF_K: Final[int]

# ---- lineages ---------------------------------------------------------------------

@final
class Branch(_Handed):
    @property
    def id(self) -> str: ...
    @property
    def parent(self) -> str | None: ...
    @property
    def forked_at(self) -> datetime.datetime | None: ...
    @property
    def created_at(self) -> datetime.datetime: ...
    @property
    def is_main(self) -> bool: ...

@final
class Divergence(_Handed):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def source_id(self) -> str: ...
    @property
    def target_id(self) -> str: ...
    @property
    def edge_type(self) -> str: ...
    @property
    def valid_from(self) -> datetime.datetime: ...
    @property
    def valid_to(self) -> datetime.datetime | None: ...
    @property
    def weight(self) -> float: ...
    @property
    def branch_id(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

# ---- the handle -------------------------------------------------------------------

@final
class Database(_Handed):
    @staticmethod
    def open(
        path: str | os.PathLike[str],
        *,
        snapshot_every_entries: int | None = ...,
        snapshot_poll_seconds: float = 5.0,
        wal_autocheckpoint: int | Literal["disabled"] | None = None,
        writer_cache_size: int | None = None,
        reader_cache_size: int | None = None,
        future_stamps: float | Literal["allow"] | None = None,
    ) -> Database: ...
    def close(self, timeout: float | None = None) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: types.TracebackType | None = None,
    ) -> bool: ...
    @property
    def is_closing(self) -> bool: ...
    @property
    def in_flight(self) -> int: ...
    @property
    def is_closed(self) -> bool: ...
    @property
    def path(self) -> pathlib.Path: ...
    @property
    def archive_path(self) -> pathlib.Path: ...
    @property
    def snapshots_dir(self) -> pathlib.Path: ...
    @property
    def schema_version(self) -> int: ...
    # writes
    def assert_edge(self, edge: EdgeAssertion) -> None: ...
    def retire_edge(
        self,
        source: str,
        target: str,
        edge_type: str,
        valid_from: _Instant,
        valid_to: datetime.datetime | str,
        *,
        branch: str | None = None,
    ) -> None: ...
    def upsert_concept(self, concept: ConceptUpsert) -> None: ...
    def write_bulk_atomic(self, edges: Sequence[EdgeAssertion]) -> int: ...
    # chunked writes
    def bulk_import(
        self,
        edges: Sequence[EdgeAssertion],
        *,
        progress: Callable[[_Progress], object] | None = None,
        cancel: CancelToken | None = None,
    ) -> int: ...
    def write_concepts(
        self,
        concepts: Sequence[ConceptUpsert],
        *,
        progress: Callable[[_Progress], object] | None = None,
        cancel: CancelToken | None = None,
    ) -> int: ...
    def write_analytics_annotations(
        self,
        annotations: Sequence[Annotation],
        *,
        progress: Callable[[_Progress], object] | None = None,
        cancel: CancelToken | None = None,
    ) -> int: ...
    # reads
    def traverse_ids(
        self,
        start_node: str,
        *,
        max_depth: int = 2,
        edge_types: Sequence[str] | None = None,
        min_weight: float = 0.0,
        as_of_valid: _Instant = None,
        as_of_recorded: _Instant = None,
        branch: str | None = None,
        limit: int | None = None,
        now: _Instant = None,
    ) -> list[str]: ...
    def traverse_ids_explained(
        self,
        start_node: str,
        *,
        max_depth: int = 2,
        edge_types: Sequence[str] | None = None,
        min_weight: float = 0.0,
        as_of_valid: _Instant = None,
        as_of_recorded: _Instant = None,
        branch: str | None = None,
        limit: int | None = None,
        now: _Instant = None,
    ) -> tuple[list[str], bool]: ...
    def traverse(
        self,
        start_node: str,
        *,
        max_depth: int = 2,
        edge_types: Sequence[str] | None = None,
        min_weight: float = 0.0,
        attribute_mode: AttributeMode | None = None,
        as_of_valid: _Instant = None,
        as_of_recorded: _Instant = None,
        branch: str | None = None,
        limit: int | None = None,
        now: _Instant = None,
    ) -> list[NodeAttributes]: ...
    def load_subgraph(
        self,
        start_node: str,
        max_hops: int,
        byte_budget: int,
        *,
        edge_types: Sequence[str] | None = None,
        min_weight: float | None = None,
        as_of_valid: _Instant = None,
        as_of_recorded: _Instant = None,
        branch: str | None = None,
        now: _Instant = None,
        content: bool = False,
    ) -> Subgraph: ...
    def reconstruct(self, ts: _Instant) -> MaterializedState: ...
    def reconstruct_on(self, ts: _Instant, branch: str) -> MaterializedState: ...
    def ancestry(self, branch: str) -> list[tuple[str, int, datetime.datetime | None]]: ...
    def edges(self, plan: ReadPlan) -> list[_BeliefTuple]: ...
    def query_as_of_edges(self, ts: _Instant = None, *, branch: str | None = None) -> list[_EdgeTuple]: ...
    # history and lineages
    def archive(self, cutoff: _Instant) -> ArchiveReport: ...
    def archive_branch(self, branch: str) -> ArchiveReport: ...
    def rehydrate(self, ids: Sequence[str]) -> RehydrateReport: ...
    def archive_windowed(self, cutoff: _Instant, window: _Span) -> list[ArchiveReport]: ...
    def verify_snapshot_chain(self, ts: _Instant) -> ChainCheck: ...
    def verify_last_link(self) -> ChainCheck | None: ...
    def fork(self, name: str, frm: str = "main") -> Branch: ...
    def branches(self) -> list[Branch]: ...
    def diff(self, a: str, b: str) -> list[Divergence]: ...
    # embeddings and search
    def register_model(self, model: str, dim: int) -> None: ...
    def registered_models(self) -> list[str]: ...
    def declared_dimension(self, model: str) -> int: ...
    def upsert_embeddings(
        self,
        model: str,
        rows: Iterable[tuple[str, _Embedding]],
        *,
        progress: Callable[[_Progress], object] | None = None,
        cancel: CancelToken | None = None,
    ) -> int: ...
    def search_vector(
        self,
        model: str,
        query: _Embedding,
        *,
        top_k: int = 10,
        as_of_valid: _Instant = None,
        half_life: _Span | None = None,
    ) -> list[VectorHit]: ...
    def keyword_search(
        self,
        query: str,
        *,
        top_k: int = 10,
        raw: bool = False,
        as_of_valid: _Instant = None,
        half_life: _Span | None = None,
    ) -> list[tuple[str, float]]: ...
    def hybrid_search(
        self,
        model: str,
        query_text: str,
        query_vector: _Embedding,
        *,
        top_k: int = 10,
        depth: int | None = None,
        rrf_k: int | None = None,
        raw: bool = False,
        as_of_valid: _Instant = None,
        half_life: _Span | None = None,
    ) -> list[VectorHit]: ...
    def search_filtered(
        self,
        model: str,
        query: _Embedding,
        start_node: str,
        *,
        max_depth: int = 2,
        edge_types: Sequence[str] | None = None,
        min_weight: float = 0.0,
        top_k: int = 10,
        byte_budget: int | None = None,
        probe_cap: int | None = None,
        strategy: FilterStrategy | None = None,
        now: _Instant = None,
        as_of_valid: _Instant = None,
        branch: str | None = None,
    ) -> tuple[list[VectorHit], CostEstimate]: ...
    # maintenance
    def analyze(self) -> None: ...
    def optimize(self) -> None: ...
    def checkpoint(self) -> CheckpointReport: ...
    def audit_current(self) -> int: ...
    def rebuild_current(self) -> RebuildReport: ...
    def rebuild_current_chunked(self) -> RebuildReport: ...
    def rebuild_fts(self) -> None: ...
    def metrics(self) -> MetricsSnapshot: ...
    def diagnostic_query(self, sql: str, params: Iterable[_SqlValue] | None = None) -> list[tuple[_SqlValue, ...]]: ...
    def explain(self, sql: str) -> list[str]: ...

@final
class CancelToken(metaclass=_BindingType):
    def __new__(cls) -> Self: ...
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

# ---- module functions and constants -----------------------------------------------

def engine_linked() -> bool: ...
def chunk_budget_ms() -> int: ...
def estimate_bulk_hold(edges: Sequence[EdgeAssertion]) -> datetime.timedelta: ...

BULK_ATOMIC_WARN_HOLD: Final[datetime.timedelta]
MAX_ARCHIVE_SESSIONS: Final[int]
CHUNK_ROWS_EDGES: Final[int]
CHUNK_ROWS_CONCEPTS: Final[int]
CHUNK_ROWS_ANNOTATIONS: Final[int]
CHUNK_ROWS_EMBEDDINGS: Final[int]
