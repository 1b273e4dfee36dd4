// Opening and closing a ledger through the engine handle: set-up, companion paths, the
// clock floor and its refusal of far-future stamps, the re-anchor after an upgrade, the
// orderly close with its final snapshot and the warning of a handle dropped unclosed;
// SQLite's process-wide settings left as found; and the WAL checkpoint as the handle
// asks for it.
#include "connection/database.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "connection/handle_ledger.h"
#include "schema/fixtures/historic.h"
#include "schema/migrations.h"
#include "test_support.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace orlith::connection {
namespace {

namespace fs = std::filesystem;
using testing::quiet;

constexpr std::string_view kDropWarning =
    "Database dropped without close(): the final snapshot was not written, so the next reconstruct folds from an "
    "older anchor, and the write actor's exit status was not checked. Prefer close().await.";

std::size_t snapshot_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::count_if(fs::directory_iterator(dir), fs::directory_iterator{}, [](auto& e) {
    return e.path().string().ends_with(".snap.zst");
  }));
}

std::vector<log::Event> at_level(const log::ScopedCapture& capture, log::Level level) {
  std::vector<log::Event> out;
  for (auto& e : capture.events()) {
    if (e.level == level) out.push_back(e);
  }
  return out;
}

TEST(CompanionPaths, BesideTheLedgerNamedFromItsStem) {
  struct Case {
    fs::path ledger;
    fs::path archive;
    fs::path snapshots;
  };
  const Case cases[] = {
      {"data/kg.sqlite3", "data/kg_archive.sqlite3", "data/kg_snapshots"},
      {"ledger", "ledger_archive.db", "ledger_snapshots"},
      {"a.b.c", "a.b_archive.c", "a.b_snapshots"},
      {"dir/.hidden", "dir/.hidden_archive.db", "dir/.hidden_snapshots"},
      {"dir/k\xff.db", "dir/k\xff.archive.db", "dir/orlith_snapshots"},
      {"dir/kg.d\xff", "dir/kg_archive.db", "dir/kg_snapshots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ledger.string());
    EXPECT_EQ(derive_archive_path(c.ledger), c.archive);
    EXPECT_EQ(derive_snapshots_dir(c.ledger), c.snapshots);
  }
}

// A relative ledger path is resolved against the directory of the open: a later chdir
// of the process moves neither the companion files nor the diagnostic connection.
TEST(CompanionPaths, ARelativeLedgerPathIsResolvedOnceAtOpen) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(elsewhere);
  struct Restore {
    fs::path cwd = fs::current_path();
    ~Restore() { fs::current_path(cwd); }
  } restore;

  fs::current_path(home);
  auto db = ORLITH_ASSERT_OK(Database::open_tuned("l.db", quiet()));
  EXPECT_EQ(db.path(), fs::path("l.db"));
  EXPECT_EQ(db.archive_path(), home / "l_archive.db");
  EXPECT_EQ(db.snapshots_dir(), home / "l_snapshots");
  ORLITH_ASSERT_OK(db.upsert_concept(testing::concept_row("a", "2020-01-01T00:00:00Z")));

  fs::current_path(elsewhere);
  ORLITH_ASSERT_OK(db.archive(db.clock().now()));
  EXPECT_TRUE(fs::exists(home / "l_archive.db"));
  const std::string now = db.clock().now();
  EXPECT_EQ(ORLITH_ASSERT_OK(db.reconstruct(now)).concepts.size(), 1u);
  auto rows = ORLITH_ASSERT_OK(diagnostic_rows(db.diagnostic(), "SELECT COUNT(*) FROM concepts", {}));
  EXPECT_EQ(rows, (std::vector<SqlRow>{{sqlite::Value(std::int64_t{1})}}));
  ORLITH_ASSERT_OK(std::move(db).close());
  EXPECT_EQ(snapshot_files(home / "l_snapshots"), 1u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(OpenOptions, WalPolicyStatementsAndCadenceResolution) {
  EXPECT_EQ(WalCheckpointPolicy().pragma(), std::nullopt);
  EXPECT_EQ(WalCheckpointPolicy::disabled().pragma(), "PRAGMA wal_autocheckpoint = 0");
  EXPECT_EQ(WalCheckpointPolicy::pages(1000).pragma(), "PRAGMA wal_autocheckpoint = 1000");

  auto standard = Cadence().resolve();
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->every_entries, 10'000u);
  EXPECT_EQ(standard->poll, std::chrono::seconds(5));
  EXPECT_FALSE(Cadence::disabled().resolve());
  EXPECT_EQ(Cadence::every(7, std::chrono::milliseconds(20)).resolve()->every_entries, 7u);
}

TEST(Database, NewLedgerOpensAtVersion18AndClosesWithAFinalSnapshot) {
  testing::TempDir dir;
  log::ScopedCapture capture;
  fs::path path = dir.path() / "kg.sqlite3";
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, Tuning{}));
  EXPECT_EQ(db.schema_version(), 18u);
  EXPECT_EQ(db.path(), path);
  EXPECT_EQ(db.archive_path(), dir.path() / "kg_archive.sqlite3");
  EXPECT_EQ(db.snapshots_dir(), dir.path() / "kg_snapshots");

  auto idle = ORLITH_ASSERT_OK(db.checkpoint());
  EXPECT_FALSE(idle.busy);
  EXPECT_EQ(idle.log_frames, 0u);

  fs::path snapshots = db.snapshots_dir();
  ORLITH_ASSERT_OK(std::move(db).close());
  EXPECT_EQ(snapshot_files(snapshots), 1u);
  // A new file is not re-anchored, and a clean close says nothing at WARN.
  EXPECT_TRUE(at_level(capture, log::Level::Warn).empty());
  EXPECT_TRUE(at_level(capture, log::Level::Info).empty());
}

// Without a size given a reader runs no cache-size PRAGMA: it keeps what any connection
// on the file gets, SQLite's default (-2000 on this build) or the size the file's header
// suggests, which a PRAGMA of any size would have replaced.
TEST(Database, ReadersGetTheirCacheSizeAndAreQueryOnly) {
  struct Case {
    std::optional<std::int32_t> given;
    std::optional<int> suggested;  // written in the file's header before the open
    std::int64_t cache_size;
  } cases[] = {
      {-512, std::nullopt, -512},
      {std::nullopt, std::nullopt, -2000},
      {std::nullopt, 123, 123},
      {-512, 123, -512},
  };
  for (const auto& c : cases) {
    auto shown = [](auto size) { return size ? fmt::format("{}", *size) : std::string("none"); };
    SCOPED_TRACE(fmt::format("given {}, suggested {}", shown(c.given), shown(c.suggested)));
    testing::TempDir dir;
    if (c.suggested) {
      auto plain = ORLITH_ASSERT_OK(sqlite::Connection::open(dir.file("l.db"), sqlite::OpenMode::ReadWriteCreate));
      ORLITH_ASSERT_OK(plain.execute(fmt::format("PRAGMA default_cache_size = {}", *c.suggested)));
    }
    Tuning tuning = quiet();
    tuning.reader_cache_size = c.given;
    tuning.writer_cache_size = -4096;
    tuning.wal_autocheckpoint = WalCheckpointPolicy::pages(77);
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("l.db"), std::move(tuning)));
    {
      auto reader = ORLITH_ASSERT_OK(db.lease_reader());
      EXPECT_EQ(ORLITH_ASSERT_OK(reader->query_int64("PRAGMA cache_size")), c.cache_size);
      EXPECT_EQ(ORLITH_ASSERT_OK(reader->query_int64("PRAGMA query_only")), 1);
      // The autocheckpoint setting belongs to the writer alone.
      EXPECT_NE(ORLITH_ASSERT_OK(reader->query_int64("PRAGMA wal_autocheckpoint")), 77);
      EXPECT_EQ(std::get<std::string>(*ORLITH_ASSERT_OK(reader->query_value("PRAGMA journal_mode"))), "wal");
    }
    ORLITH_ASSERT_OK(std::move(db).close());
  }
}

// A ledger whose newest stamp lies a day and a minute ahead of the wall clock.
std::string plant_future_stamp(const std::string& path) {
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate));
  ORLITH_ASSERT_OK(conn.configure_ledger({}));
  ORLITH_ASSERT_OK(schema::migrations::run(conn));
  auto ahead = util::clock::wall_now() + (86'400 + 60) * std::int64_t{1'000'000};
  std::string stamp = util::timestamp::format(ahead);
  std::vector<sqlite::Value> params{std::string("c1"), stamp};
  ORLITH_ASSERT_OK(conn.execute(
      "INSERT INTO concepts (id, title, content, valid_from, valid_to, recorded_at, branch_id) "
      "VALUES (?1, 't', 'c', '2024-01-01T00:00:00.000000Z', '9999-12-31T23:59:59.999999Z', ?2, 'main')",
      params));
  return stamp;
}

TEST(Database, AnOpenThatFailsNamesThePath) {
  testing::TempDir dir;
  const std::string text = dir.file("notes.txt");
  {
    std::ofstream out(text);
    for (int i = 0; i < 4; ++i) out << "not a ledger, and long enough to fill the header of a database file ";
  }
  const std::string missing = dir.file("no such dir/k.db");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      // SQLite would open a private temporary database for each connection.
      {"", "engine: the ledger path is empty"},
      {missing, "engine: unable to open database file: " + missing},
      {text, "engine: file is not a database: " + text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = Database::open_tuned(c.path, quiet());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(Database, FarFutureStampRefusedByDefaultAndFloorsTheClockWhenAllowed) {
  testing::TempDir dir;
  std::string path = dir.file("future.db");
  std::string stamp = plant_future_stamp(path);

  auto refused = Database::open_tuned(path, quiet());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::Kind::FutureRecordedAt);

  Tuning allow = quiet();
  allow.future_stamps = FutureStamps::allow();
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, std::move(allow)));
  EXPECT_GT(db.clock().now(), stamp);
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Database, SuppliedClockIsRaisedAboveTheStoredStamps) {
  testing::TempDir dir;
  std::string path = dir.file("fake.db");
  std::string stamp = plant_future_stamp(path);
  auto fake = std::make_shared<util::clock::FakeClock>(ORLITH_ASSERT_OK(util::timestamp::parse("2020-01-01T00:00:00Z")));
  Tuning tuning = quiet();
  tuning.future_stamps = FutureStamps::allow();
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, std::move(tuning).with_clock(fake)));
  EXPECT_GT(fake->peek(), stamp);
  ORLITH_ASSERT_OK(std::move(db).close());
}

// A clock set before the file was laid keeps its stamps on a new ledger, and is still
// raised past a fork when the ledger is opened again.
TEST(Database, SuppliedClockStampsExactlyOnANewLedger) {
  testing::TempDir dir;
  std::string path = dir.file("fresh.db");
  const auto t2020 = ORLITH_ASSERT_OK(util::timestamp::parse("2020-01-01T00:00:00Z"));
  auto fake = std::make_shared<util::clock::FakeClock>(t2020);
  {
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet().with_clock(fake)));
    EXPECT_EQ(fake->peek(), "2020-01-01T00:00:00.000000Z");
    auto forked = ORLITH_ASSERT_OK(db.fork("side", "main"));
    EXPECT_EQ(forked.forked_at, "2020-01-01T00:00:00.000000Z");
    ORLITH_ASSERT_OK(std::move(db).close());
  }
  auto again = std::make_shared<util::clock::FakeClock>(t2020);
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet().with_clock(again)));
  EXPECT_EQ(again->peek(), "2020-01-01T00:00:00.000001Z");
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Database, EmptyLedgerWithTheSystemClockStampsNoEarlierThanTheWallClock) {
  testing::TempDir dir;
  std::string before = util::timestamp::format(util::clock::wall_now());
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("e.db"), quiet()));
  EXPECT_GE(db.clock().now(), before);
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Database, UpgradedLedgerIsReanchoredOnlyWithTheCadenceOn) {
  for (bool cadence_on : {true, false}) {
    SCOPED_TRACE(cadence_on ? "cadence on" : "cadence off");
    testing::TempDir dir;
    std::string path = dir.file("old.db");
    {
      auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate));
      orlith::testing::historic::lay_schema(conn, 17);
    }
    log::ScopedCapture capture;
    Tuning tuning = cadence_on ? Tuning{} : quiet();
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, std::move(tuning)));
    auto infos = at_level(capture, log::Level::Info);
    if (cadence_on) {
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_TRUE(infos[0].message.starts_with("schema moved v17 -> v18; re-anchored snapshots at \""));
      EXPECT_EQ(infos[0].target, "orlith::connection");
      EXPECT_EQ(snapshot_files(db.snapshots_dir()), 1u);
    } else {
      EXPECT_TRUE(infos.empty());
      EXPECT_EQ(snapshot_files(db.snapshots_dir()), 0u);
    }
    ORLITH_ASSERT_OK(std::move(db).close());
  }
}

// The cadence started at open sees the actor's committed turns and anchors beside the
// ledger; close stops it before the final snapshot.
TEST(Database, CadenceAnchorsWhileOpen) {
  testing::TempDir dir;
  Tuning tuning;
  tuning.cadence = Cadence::every(1, std::chrono::milliseconds(5));
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("k.db"), std::move(tuning)));
  const ConceptUpsert c = testing::concept_row("a", "2024-01-01T00:00:00Z");
  // The cadence takes its first look at the committed turns when its thread starts, so
  // writes go on until it has seen one after that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (snapshot_files(db.snapshots_dir()) == 0 && std::chrono::steady_clock::now() < deadline) {
    ORLITH_ASSERT_OK(db.upsert_concept(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(snapshot_files(db.snapshots_dir()), 1u);
  ORLITH_ASSERT_OK(std::move(db).close());
}

// The snapshot files of `dir` by name, with their bytes.
std::map<std::string, std::string> snapshot_bytes(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Close writes the final snapshot only when the log holds rows the newest one lacks: a
// session that wrote nothing leaves the directory as it found it.
TEST(Database, IdleSessionClosesWithoutASnapshot) {
  testing::TempDir dir;
  const std::string path = dir.file("k.db");
  int written = 0;
  auto session = [&](bool write) {
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
    if (write) {
      ORLITH_ASSERT_OK(db.upsert_concept(
          testing::concept_row("a", "2024-01-01T00:00:00Z", std::nullopt, fmt::format("take {}", ++written))));
    }
    const fs::path snapshots = db.snapshots_dir();
    ORLITH_ASSERT_OK(std::move(db).close());
    return snapshot_bytes(snapshots);
  };
  const auto first = session(false);  // an empty ledger has no snapshot yet: one is written
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(session(false), first);
  const auto after_write = session(true);
  EXPECT_EQ(after_write.size(), 2u);
  EXPECT_EQ(session(false), after_write);
  EXPECT_EQ(session(true).size(), 3u);
}

// Concepts c00..c49, and 40 edges from each of them.
std::vector<graph::edge::EdgeAssertion> lay_concepts_and_edges(Database& db, int batch = 0) {
  std::vector<graph::edge::EdgeAssertion> edges;
  for (int i = 0; i < 50; ++i) {
    if (batch == 0) {
      ORLITH_ASSERT_OK(db.upsert_concept(testing::concept_row(fmt::format("c{:02}", i), "2024-01-01T00:00:00Z")));
    }
    for (int j = 0; j < 40; ++j) {
      auto edge = graph::edge::EdgeAssertion::make(fmt::format("c{:02}", i), fmt::format("c{:02}", j), "REL");
      edge.valid_from = fmt::format("2024-01-01T00:00:{:02}.000000Z", batch);
      edge.valid_to = fmt::format("2024-01-01T00:00:{:02}.500000Z", batch);
      edges.push_back(std::move(edge));
    }
  }
  return edges;
}

TEST(Database, UnderTheEnginesPolicyABatchWaitsInTheWal) {
  // A batch of 2000 edges dirties well over a thousand pages. Under SQLite's own cadence
  // of 1000 pages its commit copies them all into the database file and syncs it; under
  // the engine's they wait in the WAL for the background pass, and the file keeps the
  // size it had.
  const struct {
    const char* name;
    WalCheckpointPolicy policy;
    bool checkpointed;
  } cases[] = {
      {"the engine's policy", WalCheckpointPolicy(), false},
      {"SQLite's cadence", WalCheckpointPolicy::pages(1000), true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Tuning tuning = quiet();
    tuning.wal_autocheckpoint = c.policy;
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("k.db"), std::move(tuning)));
    auto batch = lay_concepts_and_edges(db);
    const auto before = fs::file_size(dir.file("k.db"));
    EXPECT_EQ(ORLITH_ASSERT_OK(db.write_bulk_atomic(std::move(batch))), 2000u) << c.name;
    EXPECT_EQ(fs::file_size(dir.file("k.db")) > before, c.checkpointed) << c.name;
    // Short of a background pass; a caller's own policy installs no watch at all.
    EXPECT_EQ(db.wal().frames() > 0, !c.checkpointed) << c.name;
    EXPECT_LT(db.wal().frames(), kBackgroundPassFrames) << c.name;
    ORLITH_ASSERT_OK(std::move(db).close());
  }
}

TEST(Database, UnderTheEnginesPolicyTheWritersTurnsRunNoCheckpoint) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("b.db"), quiet()));
  std::uint32_t frames = 0;
  // The batch that takes the log past the first pass's length is the last write.
  for (int batch = 0; batch < 30 && frames < kBackgroundPassFrames; ++batch) {
    EXPECT_EQ(ORLITH_ASSERT_OK(db.write_bulk_atomic(lay_concepts_and_edges(db, batch))), 2000u);
    frames = db.wal().frames();
  }
  ASSERT_GE(frames, kBackgroundPassFrames);
  ASSERT_LT(frames, kWriterHighWaterFrames);
  for (int waits = 0; db.wal().background_passes() == 0 && waits < 30'000; ++waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(db.wal().background_passes(), 1u);
  // The pass copied the whole log, so the next write starts it over.
  ORLITH_ASSERT_OK(db.register_model(ORLITH_ASSERT_OK(vector::model::ModelName::make("m")), 3));
  const std::uint32_t after = db.wal().frames();
  EXPECT_LT(after, 100u);
  EXPECT_EQ(db.wal().writer_passes(), 0u);
  // An explicit checkpoint beside the thread reports as it does without it.
  EXPECT_EQ(ORLITH_ASSERT_OK(db.checkpoint()), (CheckpointReport{false, 0, after}));
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Database, DroppedWithoutCloseWarnsOnce) {
  testing::TempDir dir;
  log::ScopedCapture capture;
  {
    auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("d.db"), quiet()));
    ORLITH_ASSERT_OK(db.register_model(ORLITH_ASSERT_OK(vector::model::ModelName::make("m")), 3));
  }
  auto warns = at_level(capture, log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, kDropWarning);
  EXPECT_EQ(warns[0].target, "orlith::connection");
}

// The final snapshot's failure is close's error; the handle then counts as unclosed.
TEST(Database, FailedFinalSnapshotIsCloseErrorFollowedByTheDropWarning) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("s.db"), quiet()));
  { std::ofstream(db.snapshots_dir()) << "not a directory"; }
  log::ScopedCapture capture;
  auto closed = std::move(db).close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), error::Kind::SnapshotWriteFailed);
  auto warns = at_level(capture, log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, kDropWarning);
}

// Two handles on one file: what one commits, the other's actor notices before it relies
// on its lineage list and its overlap guard.
TEST(Database, ASecondHandleSeesALineageAnotherHandleForked) {
  testing::TempDir dir;
  const std::string path = dir.file("two.db");
  auto a = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
  auto b = ORLITH_ASSERT_OK(Database::open_tuned(path, quiet()));
  for (const char* id : {"s", "t"}) ORLITH_ASSERT_OK(a.upsert_concept(testing::concept_row(id, "2020-01-01T00:00:00Z")));
  const auto knows = [](const char* from, const char* to, std::optional<std::string> branch) {
    auto e = graph::edge::EdgeAssertion::make("s", "t", "KNOWS");
    e.valid_from = from;
    e.valid_to = to;
    e.branch = std::move(branch);
    return e;
  };
  // b's caches now hold one lineage, read whole.
  ORLITH_ASSERT_OK(b.assert_edge(knows("2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z", std::nullopt)));

  ORLITH_ASSERT_OK(a.fork("side", "main"));
  ORLITH_ASSERT_OK(a.assert_edge(knows("2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", "side")));

  ORLITH_ASSERT_OK(b.assert_edge(knows("2024-07-01T00:00:00Z", "2024-08-01T00:00:00Z", "side")));
  // Side's [Apr, Jun) is not main's to collide with.
  ORLITH_ASSERT_OK(b.assert_edge(knows("2024-04-01T00:00:00Z", "2024-05-01T00:00:00Z", std::nullopt)));
  ORLITH_ASSERT_OK(std::move(b).close());
  ORLITH_ASSERT_OK(std::move(a).close());
}

TEST(Database, RequestsAnsweredByTheActor) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("r.db"), quiet()));
  auto model = ORLITH_ASSERT_OK(vector::model::ModelName::make("mini"));
  ORLITH_ASSERT_OK(db.register_model(model, 4));
  ORLITH_ASSERT_OK(db.register_model(model, 4));  // the same registration again changes nothing
  auto zero = db.register_model(model, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().unsigned_field("got"), 0u);
  EXPECT_EQ(zero.error().unsigned_field("expected"), 1u);

  EXPECT_EQ(ORLITH_ASSERT_OK(db.rebuild_current()).rows_rebuilt, 0u);
  ORLITH_ASSERT_OK(db.rebuild_fts());
  ORLITH_ASSERT_OK(db.analyze());
  auto m = db.metrics();
  EXPECT_EQ(m.kinds[static_cast<std::size_t>(CommandKind::RegisterModel)].turns, 3u);
  EXPECT_EQ(m.kinds[static_cast<std::size_t>(CommandKind::Analyze)].turns, 1u);
  ORLITH_ASSERT_OK(std::move(db).close());
}

// The process's SQLite is the application's too (Python's sqlite3 shares the library):
// its settings stay as the process has them. This build keeps memory statistics by
// default, and an application's heap limit is enforced only while they are kept.
TEST(Database, OpeningLeavesSqlitesMemoryStatisticsOn) {
  testing::TempDir dir;
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("m.db"), quiet()));
  ORLITH_ASSERT_OK(db.upsert_concept(testing::concept_row("a", testing::month(1))));
  EXPECT_GT(sqlite3_memory_used(), 0);
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Checkpoint, MovesTheLogAndReportsAReaderThatHoldsItBack) {
  testing::TempDir dir;
  Tuning tuning = quiet();
  tuning.wal_autocheckpoint = WalCheckpointPolicy::disabled();
  auto db = ORLITH_ASSERT_OK(Database::open_tuned(dir.file("c.db"), std::move(tuning)));
  for (auto name : {"a", "b", "c"}) {
    ORLITH_ASSERT_OK(db.register_model(ORLITH_ASSERT_OK(vector::model::ModelName::make(name)), 8));
  }
  auto moved = ORLITH_ASSERT_OK(db.checkpoint());
  EXPECT_FALSE(moved.busy);
  EXPECT_GT(moved.checkpointed_frames, 0u);
  EXPECT_EQ(moved.log_frames, 0u);

  // A read left open on a reader pins the log as it stood.
  std::optional<ReaderPool::Lease> held(ORLITH_ASSERT_OK(db.lease_reader()));
  ORLITH_ASSERT_OK(db.register_model(ORLITH_ASSERT_OK(vector::model::ModelName::make("d")), 8));
  auto pinned = ORLITH_ASSERT_OK(db.checkpoint());
  EXPECT_TRUE(pinned.busy);
  held.reset();

  EXPECT_EQ(db.metrics().kinds[static_cast<std::size_t>(CommandKind::Checkpoint)].turns, 2u);
  ORLITH_ASSERT_OK(std::move(db).close());
}

TEST(Checkpoint, OutsideWalModeTheFrameCountsReadAsZero) {
  auto conn = ORLITH_ASSERT_OK(sqlite::Connection::open_memory());
  auto report = ORLITH_ASSERT_OK(run_checkpoint(conn));
  EXPECT_EQ(report, (CheckpointReport{false, 0, 0}));
}

}  // namespace
}  // namespace orlith::connection
