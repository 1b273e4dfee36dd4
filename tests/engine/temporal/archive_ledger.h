// A ledger file laid by the migration ladder with its cold archive beside it, for the
// archive, reconstruction and read tests: row writers as the write path issues them,
// counts on the hot file and on the cold file, the beliefs those rows read back as, and
// the small a-b-c history several tests fold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/connection.h"
#include "temporal/snapshot_provenance.h"
#include "temporal/state.h"
#include "test_support.h"

namespace orlith::testing {

// Where the rows these ledgers write start being valid, unless a test says otherwise.
inline constexpr char kValidFrom[] = "2020-01-01T00:00:00.000000Z";

// "2024-01-01T00:00:SS.000000Z" for a second between 0 and 59.
std::string sec(int second);

// The belief in `source` -REL-> `target` over [from, to) on `branch`: what link_row
// writes, as reads and reconstructions give it back.
// Concepts a, b, c live from second 1; a>b open at 1 (log seq 4), b>c at 2 (seq 5), a>b
// closed at 3 (seq 6), its interval ending at second 30.
class ArchiveLedger;
void abc_history(ArchiveLedger& l);

temporal::replay::EdgeBelief rel(std::string source, std::string target, std::string to = kOpenEnd,
                                 std::string branch = "main", std::string from = kValidFrom);

class ArchiveLedger {
 public:
  ArchiveLedger();

  sqlite::Connection& conn() { return conn_; }
  const std::string& path() const { return path_; }
  // Closes the ledger's connection (before a fork(): a connection must not cross one)
  // and opens it again.
  void close() { conn_ = sqlite::Connection(); }
  void reopen();
  const std::string& cold_path() const { return cold_path_; }

  // A live concept on `branch`, valid from 2020.
  void concept_row(std::string_view id, std::string_view stamp, std::string_view branch = "main");
  // A new version of concept `id`: retired, its validity ended at `valid_to`.
  void retire_concept(std::string_view id, std::string_view stamp, std::string_view valid_to);
  // A version of `source` -REL-> `target` starting 2020, on `branch`.
  void link_row(std::string_view source, std::string_view target, std::string_view stamp,
                std::string_view valid_to = kOpenEnd, std::string_view branch = "main",
                std::string_view valid_from = kValidFrom);
  void fork(std::string_view branch, std::string_view parent, std::string_view at);
  void annotate(std::string_view concept_id);
  // Registers an embedding table for model "m" with one vector for `concept_id`.
  void embed(std::string_view concept_id);

  // What a snapshot of this ledger at `instant` says of itself.
  temporal::snapshot::Provenance provenance(const std::string& instant);
  // Saves `state` into `dir` as this ledger's snapshot of its instant.
  std::filesystem::path save_snapshot(const std::filesystem::path& dir, const temporal::replay::MaterializedState& state);

  // The integer of `sql` on the hot file.
  std::int64_t count(std::string_view sql);
  // The integer of `sql` on the cold file, through a connection of its own.
  std::int64_t cold_count(std::string_view sql);
  // The text of `sql` (a group_concat, say) on the hot or the cold file; "" for NULL.
  std::string text(std::string_view sql);
  std::string cold_text(std::string_view sql);

 private:
  TempDir dir_;
  std::string path_;
  std::string cold_path_;
  sqlite::Connection conn_;
  bool embeddings_laid_ = false;
};

}  // namespace orlith::testing
