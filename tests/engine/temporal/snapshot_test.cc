// Snapshot files: naming, the save/load round trip, and the loader's checks in order.
#include "temporal/snapshot.h"

#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "temporal/snapshot_bytes.h"
#include "temporal/snapshot_codec.h"
#include "test_support.h"

namespace orlith::temporal::snapshot {
namespace {

using ::orlith::testing::kOpenEnd;
using orlith::testing::Bytes;
using orlith::testing::file_around;
using orlith::testing::get_u64;
using orlith::testing::put_le;
using orlith::testing::read_file;
using orlith::testing::reseal;
using orlith::testing::TempDir;
using orlith::testing::write_file;
using replay::EdgeBelief;
using replay::MaterializedState;

// The provenance gives the trunk creation, the state's own instant (a different instant is refused
// on load) and two lineages, f and main.
Provenance provenance_of(const MaterializedState& state) {
  return Provenance{"2024-01-01T00:00:00.000000Z", state.timestamp,
                    {{"f", "2024-02-01T00:00:00.000000Z"}, {"main", "2024-01-01T00:00:00.000000Z"}}};
}

// Saved as format 5, with a provenance naming the state's instant.
std::filesystem::path save(const std::filesystem::path& dir, const MaterializedState& state) {
  // Asserts success and yields the written file's path, which is named after the state's anchor.
  return ORLITH_ASSERT_OK(save_snapshot(dir, state, provenance_of(state)));
}

// Anchor 42 yields the name 0000000000000000042.snap.zst wherever this state is saved.
MaterializedState sample_state() {
  MaterializedState s = MaterializedState::empty("2024-05-01T12:00:00.000000Z");
  s.seq_anchor = 42;
  s.concepts["c1"] = {"c1", "Title", "Body", std::nullopt};
  s.concepts["c2"] = {"c2", "T2", "B2", std::string("model_a")};
  s.edges.push_back(EdgeBelief{"c1", "c2", "REL", "2024-01-01T00:00:00.000000Z", kOpenEnd, "main"});
  return s;
}

TEST(SnapshotNames, FileNamesAreZeroFilledAfterTheSign) {
  // Nineteen characters, the digit count of the largest int64, zero-filled.
  EXPECT_EQ(file_name(42), "0000000000000000042.snap.zst");
  EXPECT_EQ(file_name(0), "0000000000000000000.snap.zst");
  // A sign takes the first of the nineteen places, leaving eighteen digits.
  EXPECT_EQ(file_name(-5), "-000000000000000005.snap.zst");
  // The minimum has nineteen digits of its own, so with its sign this name grows to twenty
  // characters.
  EXPECT_EQ(file_name(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808.snap.zst");
}

// The parse is looser than file_name. It accepts a leading + or -, any digit count and a directory
// prefix. It rejects one past INT64_MAX, a bare or doubled sign, spaces, other suffixes and
// non-ASCII bytes.
TEST(SnapshotNames, SeqFromFilename) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> seq;
  };
  const std::vector<Case> cases = {
      {"0000000000000000042.snap.zst", 42},
      {"/some/dir/0000000000000000042.snap.zst", 42},
      {"+7.snap.zst", 7},
      {"-3.snap.zst", -3},
      {"-000000000000000005.snap.zst", -5},
      {"9223372036854775807.snap.zst", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808.snap.zst", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808.snap.zst", std::nullopt},
      {".snap.zst", std::nullopt},
      {"x.snap.zst", std::nullopt},
      {"-.snap.zst", std::nullopt},
      {"+.snap.zst", std::nullopt},
      {"+-3.snap.zst", std::nullopt},
      {"--3.snap.zst", std::nullopt},
      {" 3.snap.zst", std::nullopt},
      {"3 .snap.zst", std::nullopt},
      {"42.snap.tmp", std::nullopt},
      {"42.snap.zst.old", std::nullopt},
      {std::string("4\xFF" "2.snap.zst"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(seq_from_filename(c.path), c.seq) << c.path;
}

TEST(SnapshotFile, EmptyStateRoundTripsWithPlainLengthSixty) {
  TempDir dir;
  for (bool predates : {false, true}) {
    auto state = MaterializedState::empty("2024-01-01T00:00:00.000000Z");
    state.predates_recorded_history = predates;
    auto path = save(dir.path(), state);
    // The empty state's anchor is 0, so both passes write this one name and the second replaces
    // the first.
    EXPECT_EQ(path, dir.path() / "0000000000000000000.snap.zst");
    auto bytes = read_file(path);
    ASSERT_GE(bytes.size(), 42u);
    // Format 5 layout: magic 0–3, format u16 at 4, schema u32 at 6, created at 10, payload length
    // at 18, plain length at 26, checksum u32 at 34, provenance length u32 at 38, then the
    // provenance, then the payload.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ORLT");
    // get_u64 reads eight bytes, so the mask keeps the two that belong to the format.
    EXPECT_EQ(get_u64(bytes, 4) & 0xFFFF, 5u);
    // The plain length is the 60-byte empty record.
    EXPECT_EQ(get_u64(bytes, 26), 60u);
    const std::uint64_t provenance_length = get_u64(bytes, 38) & 0xFFFFFFFF;
    EXPECT_EQ(provenance_length, encode_provenance(provenance_of(state)).size());
    // The payload is whatever follows the 42-byte fixed part and the provenance.
    EXPECT_EQ(get_u64(bytes, 18), bytes.size() - 42 - provenance_length);
    // 1,704,067,200 s × 10^6, the same value as 19723 days × 86,400 s in microseconds.
    EXPECT_EQ(get_u64(bytes, 10), 1704067200000000u);  // created: the state's own instant
    EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), state);
  }
}

TEST(SnapshotFile, SavingAgainReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  auto first = sample_state();
  // Missing parent directories are created by the save.
  save(dir.path() / "nested" / "snaps", first);
  auto second = sample_state();
  second.concepts.erase("c1");
  auto path = save(dir.path() / "nested" / "snaps", second);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "nested" / "snaps")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"0000000000000000042.snap.zst"});
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), second);
}

TEST(SnapshotFile, UnparsableTimestampSavesWithCreatedZero) {
  TempDir dir;
  for (const char* ts : {"not a time", "1969-12-31T23:59:59.000000Z"}) {
    auto state = sample_state();
    state.timestamp = ts;
    auto path = save(dir.path(), state);
    // A timestamp that does not parse, or lies before the epoch, gives created 0. The record still
    // holds the text, so the state round trips unchanged.
    EXPECT_EQ(get_u64(read_file(path), 10), 0u) << ts;
    EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), state) << ts;
  }
}

TEST(SnapshotFile, SaveIntoAPathThatIsAFileFails) {
  TempDir dir;
  write_file(dir.path() / "blocker", {1});
  // A regular file where a directory is needed makes directory creation fail.
  auto r = save_snapshot(dir.path() / "blocker" / "snaps", sample_state(), provenance_of(sample_state()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SnapshotWriteFailed);
  // The error names the file the save meant to write, not the directory that failed.
  EXPECT_EQ(*r.error().text("path"), (dir.path() / "blocker" / "snaps" / "0000000000000000042.snap.zst").string());
  EXPECT_TRUE(r.error().text("reason")->starts_with("failed to create snapshot directory: ")) << r.error().message();
}

// On a file of format 4, which this build still reads.
TEST(SnapshotFile, DamageIsReportedByTheFirstFailingCheck) {
  TempDir dir;
  const Bytes good = file_around(encode_state(sample_state()));
  // file_around builds format 4, with a 38-byte header and no provenance, so n is the compressed
  // payload length and plain is the record length.
  const std::uint64_t n = good.size() - 38;
  const std::uint64_t plain = get_u64(good, 26);

  const std::string incompatible =
      "not a orlith snapshot, or written before the versioned container existed (0.5.4 and earlier)";

  auto record_with_tag_two = [] {
    auto one = MaterializedState::empty("2024-01-01T00:00:00.000000Z");
    one.concepts["c"] = {"c", "t", "b", std::nullopt};
    auto b = encode_state(one);
    // With one concept, no model and no edges, the last ten bytes are the model tag, the
    // eight-byte edge count and the flag, so the tag sits at size − 10.
    b[b.size() - 1 - 8 - 1] = 2;  // the model tag sits before the edge count and the flag
    return b;
  };

  // The good file's header over no payload at all, declaring `plain_length`.
  auto without_payload = [&](std::uint64_t plain_length) {
    // Keeps only the header, declares zero payload bytes and the given plain length, and reseals
    // so the checksum matches the altered header.
    Bytes b(good.begin(), good.begin() + 38);
    put_le(b, 18, 0, 8);
    put_le(b, 26, plain_length, 8);
    reseal(b);
    return b;
  };

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    error::Kind kind;
    std::string reason;
  };
  // The cases fix the check order. First come reading, size and magic, then versions, then payload
  // length against the file, all before the checksum, because their unsealed edits still report
  // them. After the checksum come decompression, the plain length and the record; resealed cases
  // pass the checksum to reach those later checks.
  const std::vector<Case> cases = {
      {"payload byte flipped", [&] { Bytes b = good; b[38 + n / 2] ^= 0x01; return b; },
       error::Kind::SnapshotCorrupt, ""},
      {"created flipped", [&] { Bytes b = good; b[12] ^= 0x40; return b; }, error::Kind::SnapshotCorrupt, ""},
      {"plain length flipped", [&] { Bytes b = good; b[26] ^= 0x01; return b; }, error::Kind::SnapshotCorrupt, ""},
      {"checksum flipped", [&] { Bytes b = good; b[35] ^= 0x10; return b; }, error::Kind::SnapshotCorrupt, ""},
      {"payload length altered", [&] { Bytes b = good; put_le(b, 18, n - 1, 8); return b; },
       error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} payload bytes and the file carries {}: truncated, or something was appended", n - 1, n)},
      {"payload length huge", [&] { Bytes b = good; put_le(b, 18, std::uint64_t{1} << 62, 8); return b; },
       error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} payload bytes and the file carries {}: truncated, or something was appended", std::uint64_t{1} << 62, n)},
      {"one byte appended", [&] { Bytes b = good; b.push_back(0); return b; }, error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} payload bytes and the file carries {}: truncated, or something was appended", n, n + 1)},
      {"under 38 bytes", [&] { return Bytes(good.begin(), good.begin() + 37); }, error::Kind::SnapshotIncompatible, incompatible},
      {"empty file", [] { return Bytes{}; }, error::Kind::SnapshotIncompatible, incompatible},
      {"wrong magic", [&] { Bytes b = good; b[3] = 'X'; return b; }, error::Kind::SnapshotIncompatible, incompatible},
      {"format version 3", [&] { Bytes b = good; put_le(b, 4, 3, 2); return b; }, error::Kind::SnapshotIncompatible,
       "snapshot is format v3/schema v18; this build reads format v4 or v5/schema v18"},
      {"schema version 17", [&] { Bytes b = good; put_le(b, 6, 17, 4); return b; }, error::Kind::SnapshotIncompatible,
       "snapshot is format v4/schema v17; this build reads format v4 or v5/schema v18"},
      {"plain length one short", [&] { Bytes b = good; put_le(b, 26, plain - 1, 8); reseal(b); return b; },
       error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} plaintext bytes and the payload decompressed to {}", plain - 1, plain)},
      {"plain length one long", [&] { Bytes b = good; put_le(b, 26, plain + 1, 8); reseal(b); return b; },
       error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} plaintext bytes and the payload decompressed to {}", plain + 1, plain)},
      // A corrupt header must not make the loader reserve what it declares.
      {"plain length huge", [&] { Bytes b = good; put_le(b, 26, std::uint64_t{1} << 62, 8); reseal(b); return b; },
       error::Kind::SnapshotCorrupt,
       fmt::format("the header declares {} plaintext bytes and the payload decompressed to {}", std::uint64_t{1} << 62, plain)},
      {"empty record", [] { return file_around({}); }, error::Kind::SnapshotCorrupt, "could not be deserialized: io error: failed to fill whole buffer"},
      {"payload garbage", [&] { Bytes b = good; for (std::size_t i = 38; i < b.size(); ++i) b[i] = 0x5A; reseal(b); return b; },
       error::Kind::SnapshotCorrupt, "could not be decompressed: Unknown frame descriptor"},
      {"payload frame cut short", [&] { Bytes b = good; b.resize(b.size() - 3); put_le(b, 18, n - 3, 8); reseal(b); return b; },
       error::Kind::SnapshotCorrupt, "could not be decompressed: incomplete frame"},
      // No frame at all decompresses to nothing; the checksum covers the header alone.
      {"empty payload", [&] { return without_payload(5); }, error::Kind::SnapshotCorrupt,
       "the header declares 5 plaintext bytes and the payload decompressed to 0"},
      {"empty payload and plain length", [&] { return without_payload(0); }, error::Kind::SnapshotCorrupt,
       "could not be deserialized: io error: failed to fill whole buffer"},
      {"model tag 2", [&] { return file_around(record_with_tag_two()); }, error::Kind::SnapshotCorrupt,
       "could not be deserialized: tag for enum is not valid, found 2"},
  };
  for (const auto& c : cases) {
    const auto bad = dir.path() / "0000000000000000099.snap.zst";
    write_file(bad, c.make());
    auto r = load_snapshot(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r.error().text("path"), bad.string()) << c.name;
    const std::string reason = *r.error().text("reason");
    // An empty reason accepts any checksum mismatch, because the hashed value differs per case and
    // only the prefix is fixed.
    if (c.reason.empty()) {
      EXPECT_TRUE(reason.starts_with("checksum mismatch: the header declares 0x")) << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

// Format 5 carries its provenance between the header and the payload: read alone by
// read_provenance, with the state by load_snapshot_contents; a file of format 4 has none.
TEST(SnapshotFile, TheProvenanceIsReadAloneOrWithTheState) {
  TempDir dir;
  const MaterializedState state = sample_state();
  const auto path = save(dir.path(), state);
  EXPECT_EQ(ORLITH_ASSERT_OK(read_provenance(path)), provenance_of(state));
  const SnapshotContents contents = ORLITH_ASSERT_OK(load_snapshot_contents(path));
  EXPECT_EQ(contents.state, state);
  EXPECT_EQ(contents.provenance, provenance_of(state));

  const auto old = dir.path() / "0000000000000000007.snap.zst";
  write_file(old, file_around(encode_state(state)));
  // A format 4 file simply has no provenance, which is not an error, and its state still loads.
  EXPECT_EQ(ORLITH_ASSERT_OK(read_provenance(old)), std::nullopt);
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot_contents(old)).provenance, std::nullopt);
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(old)), state);
}

TEST(SnapshotFile, DamageAroundTheProvenance) {
  TempDir dir;
  const Bytes plain = encode_state(sample_state());
  const Bytes provenance = encode_provenance(provenance_of(sample_state()));
  const Bytes good = file_around(plain, provenance);
  const std::uint64_t p = provenance.size();
  // The payload length is the file less the 42-byte fixed part and the p provenance bytes.
  const std::uint64_t n = good.size() - 42 - p;

  struct Case {
    const char* name;
    Bytes file;
    std::string reason;  // empty: a checksum mismatch
  };
  Bytes longer = provenance;
  longer.push_back(0);
  // Truncations are reported although these files are not resealed. 40 bytes end two bytes into
  // the length field at 38, and 45 bytes leave three provenance bytes after offset 42. Unlike the
  // state record, the provenance must be consumed exactly, so one extra byte fails.
  const std::vector<Case> cases = {
      {"provenance byte flipped", [&] { Bytes b = good; b[42 + 9] ^= 0x01; return b; }(), ""},
      {"cut inside the length field", Bytes(good.begin(), good.begin() + 40),
       "the file ends inside its provenance length (2 of 4 bytes)"},
      {"cut inside the provenance", Bytes(good.begin(), good.begin() + 45),
       fmt::format("the provenance declares {} bytes and the file carries 3: truncated", p)},
      {"payload length altered", [&] { Bytes b = good; put_le(b, 18, n + 1, 8); return b; }(),
       fmt::format("the header declares {} payload bytes and the file carries {}: truncated, or something was appended",
                   n + 1, n)},
      {"a byte after the provenance's fields", file_around(plain, longer),
       "the provenance could not be deserialized: trailing bytes after the provenance"},
      {"a provenance cut short", file_around(plain, Bytes(provenance.begin(), provenance.begin() + 12)),
       "the provenance could not be deserialized: io error: "},
  };
  for (const auto& c : cases) {
    const auto bad = dir.path() / "0000000000000000099.snap.zst";
    write_file(bad, c.file);
    auto r = load_snapshot(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::SnapshotCorrupt) << c.name << ": " << r.error().message();
    const std::string reason = *r.error().text("reason");
    if (c.reason.empty()) {
      EXPECT_TRUE(reason.starts_with("checksum mismatch: the header declares 0x")) << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

TEST(SnapshotFile, ChecksumMismatchNamesBothValues) {
  TempDir dir;
  const auto path = save(dir.path(), sample_state());
  Bytes b = read_file(path);
  uLong crc = crc32(0L, Z_NULL, 0);
  // The checksum is CRC-32 over header bytes 0 to 33 and everything from 38 onward, skipping its
  // own four bytes at 34. The message prints both values as lowercase eight-digit hex.
  crc = crc32_z(crc, b.data(), 34);
  crc = crc32_z(crc, b.data() + 38, b.size() - 38);
  put_le(b, 34, 0xDEADBEEF, 4);
  write_file(path, b);
  auto r = load_snapshot(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("snapshot {} is damaged: checksum mismatch: the header declares 0xdeadbeef and the bytes hash to 0x{:08x}",
                        path.string(), crc));
}

TEST(SnapshotFile, ExtraBytesInsideThePayloadAreIgnored) {
  TempDir dir;
  auto state = sample_state();
  Bytes plain = encode_state(state);
  // The header's plain length counts these four bytes, so the length check passes and the decoder
  // ignores what follows the record.
  plain.insert(plain.end(), {1, 2, 3, 4});
  const auto path = dir.path() / "0000000000000000042.snap.zst";
  write_file(path, file_around(plain));
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), state);
}

TEST(SnapshotFile, EveryFrameOfThePayloadIsRead) {
  TempDir dir;
  auto state = sample_state();
  const Bytes plain = encode_state(state);
  // Twenty bytes end inside the timestamp text (8 anchor + 8 length + 4 characters), so the record
  // is split mid-field.
  const Bytes first(plain.begin(), plain.begin() + 20), second(plain.begin() + 20, plain.end());
  Bytes file = file_around(first);
  Bytes tail = file_around(second);
  // The second container's frame is appended without its 38-byte header, then both lengths are
  // rewritten and the file resealed.
  file.insert(file.end(), tail.begin() + 38, tail.end());
  put_le(file, 18, file.size() - 38, 8);
  put_le(file, 26, plain.size(), 8);
  reseal(file);
  const auto path = dir.path() / "0000000000000000042.snap.zst";
  write_file(path, file);
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), state);
}

// Only a regular file is read; a link is followed, but never to a device.
TEST(SnapshotFile, EntriesThatAreNotRegularFilesCannotBeRead) {
  TempDir dir;
  const auto path = dir.path() / "0000000000000000001.snap.zst";
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "could not be read: No such file or directory (os error 2)"},
      {"a dangling link", [&] { std::filesystem::create_symlink(dir.path() / "gone", path); },
       "could not be read: No such file or directory (os error 2)"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "could not be read: Is a directory (os error 21)"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "could not be read: not a regular file"},
  };
  for (const auto& c : cases) {
    // remove_all clears what the previous case laid, link or directory, so each case starts from a
    // missing entry.
    std::filesystem::remove_all(path);
    c.lay();
    // A link to /dev/zero is followed but refused because its target is not a regular file.
    auto r = load_snapshot(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::SnapshotCorrupt) << c.name;
    EXPECT_EQ(*r.error().text("reason"), c.reason) << c.name;
    // read_header yields no header for any of these entries.
    EXPECT_EQ(read_header(path), std::nullopt) << c.name;
  }
  // A link to a snapshot reads as the snapshot.
  std::filesystem::remove_all(path);
  std::filesystem::create_symlink(save(dir.path() / "elsewhere", sample_state()), path);
  EXPECT_EQ(ORLITH_ASSERT_OK(load_snapshot(path)), sample_state());
}

}  // namespace
}  // namespace orlith::temporal::snapshot
