// Junk named like the newest snapshot, with this ledger's provenance in front so that
// only its size and its bytes give it away: a file larger than the ledger could write
// is refused before it is read, a damaged one is read once, and neither stands in the
// way of the valid snapshot below it. Bytes read are counted by the kernel for the
// calling thread, where the snapshot scan runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "archive_ledger.h"
#include "temporal/reconstruct.h"
#include "temporal/snapshot.h"
#include "temporal/snapshot_bytes.h"
#include "temporal/snapshot_codec.h"
#include "util/log.h"

namespace orlith::temporal::replay {
namespace {

using namespace ::orlith::testing;

// The bytes this thread has read through read(2) and its kin so far.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar line in /proc/thread-self/io";
  return 0;
}

class JunkSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    abc_history(l_);
    dir_ = scratch_.path() / "snaps";
    junk_ = dir_ / snapshot::file_name(1000);
    save(50, sec(3), "s50");
  }

  // A snapshot at `seq` taken at `ts`, holding a concept that no log row mentions, so a
  // result holding it shows which file anchored it.
  void save(std::int64_t seq, const std::string& ts, const std::string& marker) {
    MaterializedState state = MaterializedState::empty(ts);
    state.seq_anchor = seq;
    state.concepts.emplace(marker, NodeAttributes{marker, marker, "", std::nullopt});
    l_.save_snapshot(dir_, state);
  }

  Bytes provenance() { return snapshot::encode_provenance(l_.provenance(sec(5))); }

  // The reconstruction at second 9 through the snapshots: the anchor's marker, and the
  // bytes the call read.
  std::pair<std::string, std::uint64_t> marker_and_bytes_read() {
    const std::uint64_t before = bytes_read();
    auto state = ORLITH_ASSERT_OK(reconstruct(l_.conn(), sec(9), std::nullopt, dir_));
    const std::uint64_t read = bytes_read() - before;
    for (const auto& [id, attrs] : state.concepts) {
      if (id.starts_with("s")) return {id, read};
    }
    return {"", read};
  }

  ArchiveLedger l_;
  TempDir scratch_;
  std::filesystem::path dir_;
  std::filesystem::path junk_;
};

TEST_F(JunkSnapshot, ALargerFileThanTheLedgerCouldWriteIsNeverRead) {
  // A sparse file of 6 GiB whose header and provenance are in order and whose payload
  // length matches its size.
  constexpr std::uint64_t kSize = std::uint64_t{6} << 30;
  const Bytes prov = provenance();
  Bytes head = file_around({}, prov);
  head.resize(42 + prov.size());
  put_le(head, 18, kSize - head.size(), 8);
  write_file(junk_, head);
  ASSERT_EQ(::truncate(junk_.c_str(), static_cast<off_t>(kSize)), 0);

  log::ScopedCapture capture;
  for (int call = 0; call < 2; ++call) {
    auto [marker, read] = marker_and_bytes_read();
    EXPECT_EQ(marker, "s50") << call;
    EXPECT_LT(read, std::uint64_t{1} << 20) << call;
  }
  const auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format(
      "skipping unreadable snapshot {}: snapshot {} is damaged: the file holds {} bytes, more than a snapshot of "
      "this ledger can take (",
      snapshot::path_debug(junk_), junk_.string(), kSize)))
      << lines[0];
}

TEST_F(JunkSnapshot, ADamagedFileIsReadOnceUntilItIsReplaced) {
  // Half a MiB that does not compress, its checksum broken.
  constexpr std::size_t kPlain = 512 << 10;
  Bytes plain(kPlain);
  std::mt19937 random(7);
  for (auto& b : plain) b = static_cast<std::uint8_t>(random());
  Bytes file = file_around(plain, provenance());
  file[file.size() / 2] ^= 0x01;
  write_file(junk_, file);

  log::ScopedCapture capture;
  auto [first, first_read] = marker_and_bytes_read();
  EXPECT_EQ(first, "s50");
  EXPECT_GE(first_read, kPlain);
  auto [second, second_read] = marker_and_bytes_read();
  EXPECT_EQ(second, "s50");
  EXPECT_LT(second_read, kPlain / 4);
  const auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0].find("checksum mismatch"), std::string::npos) << lines[0];

  // A valid snapshot put in its place under the same name anchors.
  save(1000, sec(5), "s1000");
  EXPECT_EQ(marker_and_bytes_read().first, "s1000");
}

}  // namespace
}  // namespace orlith::temporal::replay
