// The vector functions of the ledger on stock SQLite: the F32_BLOB(n) vector blob,
// the index marker libsql_vector_idx, vector_distance_cos and the table function
// vector_top_k, which answers nearest-neighbour queries by an exact scan.
//
// The vector blob, the value of a column declared F32_BLOB(n):
//
//   vector    := component{n}             exactly 4 * n bytes, nothing else
//   component := float32, little-endian   IEEE-754 single precision, in component order
//
// There is no header, length prefix or padding, so the dimension is the byte length
// divided by 4; NaN and infinities are stored as they are. F32_BLOB(n) is only a
// declared column type: SQLite accepts any type name, so nothing is registered for it,
// and vector_top_k reads n back from the column's declaration.
//
// Cosine distance is 1 - (a . b) / (|a| |b|), clamped to [0, 2]. Every float32 product
// is exact in double precision, so the sums are kept in double; with the same
// summation order for a . a and a . b, identical vectors give 1 - x / sqrt(x * x),
// which is exactly 0. A vector whose components are all zero has no direction: its
// distance to anything is 1.0 (neither near nor far), so one zero row cannot break a
// search. NaN or infinite components make the distance NaN, which SQLite returns as
// NULL, and which vector_top_k ranks after every other row. The arithmetic lives in
// distance_kernel.h.
#include "vecfn/vector_functions.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/statement.h"
#include "vecfn/distance_kernel.h"
#include "vecfn/vector_copy.h"

namespace orlith::vecfn {

namespace {

using Bytes = std::span<const std::uint8_t>;

const char* type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "a text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

void result_error(sqlite3_context* ctx, const std::string& message) {
  sqlite3_result_error(ctx, message.data(), static_cast<int>(message.size()));
}

Bytes blob_of(sqlite3_value* v) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
  return {p, n};
}

// ---------------------------------------------------------------------------
// Scalar functions

// The index expression stores a constant: the entries stay tiny, and the vectors
// themselves are read from the table by vector_top_k.
void libsql_vector_idx(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

void vector_distance_cos(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int ta = sqlite3_value_type(argv[0]);
  int tb = sqlite3_value_type(argv[1]);
  if (ta == SQLITE_NULL || tb == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (ta != SQLITE_BLOB || tb != SQLITE_BLOB) {
    return result_error(ctx, fmt::format("vector_distance_cos: arguments must be F32_BLOB vectors (blobs), got {} and {}",
                                         type_name(ta), type_name(tb)));
  }
  Bytes a = blob_of(argv[0]);
  Bytes b = blob_of(argv[1]);
  for (std::size_t len : {a.size(), b.size()}) {
    if (len % 4 != 0) {
      return result_error(ctx, fmt::format("vector_distance_cos: a vector blob holds 4 bytes per component, got {} bytes", len));
    }
  }
  if (a.size() != b.size()) {
    return result_error(ctx, fmt::format("vector_distance_cos: vectors of different dimensions ({} and {})",
                                         a.size() / 4, b.size() / 4));
  }
  const std::size_t n = a.size() / 4;
  kernel::DotNorm ab = kernel::dot_and_norm(a.data(), b.data(), n);
  // NaN comes back as NULL: sqlite3_result_double stores no NaN.
  sqlite3_result_double(ctx, kernel::cosine_distance(ab.dot, kernel::squared_norm(a.data(), n), ab.norm));
}

// ---------------------------------------------------------------------------
// Reading the index definition

// One token of an index's CREATE text: a bare word, a quoted identifier (its name
// with the quoting undone), a string literal or one punctuation character.
struct Token {
  enum Kind { Word, Quoted, String, Punct } kind;
  std::string text;
};

bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Splits `sql` into tokens, dropping white space and comments. Quoting is undone so
// that a name like "libsql_vector_idx(x)" inside quotes is never taken for the call.
std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    unsigned char c = sql[i];
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '"' || c == '`' || c == '\'' || c == '[') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      std::string text;
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == close) {
          // A doubled quote stands for one inside the name; brackets have no escape.
          if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
            text += close;
            j += 2;
            continue;
          }
          break;
        }
        text += sql[j++];
      }
      tokens.push_back({c == '\'' ? Token::String : Token::Quoted, std::move(text)});
      i = j + 1;
    } else if (is_word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && is_word_char(sql[j])) ++j;
      tokens.push_back({Token::Word, std::string(sql.substr(i, j - i))});
      i = j;
    } else {
      tokens.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return tokens;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// The column of "libsql_vector_idx(<column>)" in an index's CREATE text, or nullopt.
std::optional<std::string> indexed_column(std::string_view sql) {
  std::vector<Token> t = tokenize(sql);
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    if (t[i].kind != Token::Word || !equals_ignore_case(t[i].text, "libsql_vector_idx")) continue;
    bool shaped = t[i + 1].kind == Token::Punct && t[i + 1].text == "(" &&
                  (t[i + 2].kind == Token::Word || t[i + 2].kind == Token::Quoted) &&
                  t[i + 3].kind == Token::Punct && t[i + 3].text == ")";
    if (shaped) return t[i + 2].text;
  }
  return std::nullopt;
}

// The n of a declared type F32_BLOB(n) (any letter case, blanks allowed around n, an
// optional plus sign), or nullopt.
std::optional<std::size_t> f32_blob_dimension(std::string_view type) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  type = trim(type);
  constexpr std::string_view kOpen = "F32_BLOB(";
  if (type.size() < kOpen.size() + 1 || !equals_ignore_case(type.substr(0, kOpen.size()), kOpen) ||
      type.back() != ')') {
    return std::nullopt;
  }
  std::string_view digits = trim(type.substr(kOpen.size(), type.size() - kOpen.size() - 1));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// "name" with inner quotes doubled: safe to splice into SQL as an identifier.
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

// A statement prepared on a connection we do not own, finalised by the layer's
// Statement; nullopt with the engine's message in `error` when preparing fails.
std::optional<sqlite::Statement> prepare(sqlite3* db, const std::string& sql, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return std::nullopt;
  }
  return sqlite::Statement(db, stmt);
}

// Where an index's vectors live, read from the schema on every call, so a dropped or
// recreated index is seen at once. A WHERE clause of a partial index is not read: the
// scan covers every row of the table, as the registry's indexes do.
struct VectorIndex {
  std::string table;
  std::string column;
  std::optional<std::size_t> dimension;  // from F32_BLOB(n); absent for another declared type
  // The schema statement, held on its row: while it is, the connection keeps one read
  // transaction, so the copy's stamp and a scan see the same snapshot even when the
  // caller's own statement reads no table of the database.
  sqlite::Statement pin;
};

std::optional<VectorIndex> find_index(sqlite3* db, std::string_view name, std::string& error) {
  std::string sql = "SELECT tbl_name, sql FROM main.sqlite_schema WHERE type = 'index' AND name = ?1 COLLATE NOCASE";
  auto stmt = prepare(db, sql, error);
  if (!stmt) return std::nullopt;
  if (auto r = stmt->bind(1, sqlite::Value(std::string(name))); !r) {
    error = r.error().message;
    return std::nullopt;
  }
  auto row = stmt->step();
  if (!row) {
    error = row.error().message;
    return std::nullopt;
  }
  std::string quoted_name = quote_identifier(name);
  if (!*row) {
    error = fmt::format("vector_top_k: no index named {}", quoted_name);
    return std::nullopt;
  }
  auto table = stmt->optional_text(0);
  auto text = stmt->optional_text(1);
  std::optional<std::string> column;
  if (table && *table && text && *text) column = indexed_column(**text);
  if (!column) {
    error = fmt::format("vector_top_k: index {} is not a vector index (no libsql_vector_idx(column) in its definition)",
                        quoted_name);
    return std::nullopt;
  }
  VectorIndex index{**table, *column, std::nullopt, std::move(*stmt)};
  const char* declared = nullptr;
  if (sqlite3_table_column_metadata(db, "main", index.table.c_str(), index.column.c_str(), &declared, nullptr,
                                    nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = fmt::format("vector_top_k: index {} names column {} that table {} lacks", quoted_name,
                        quote_identifier(index.column), quote_identifier(index.table));
    return std::nullopt;
  }
  if (declared != nullptr) index.dimension = f32_blob_dimension(declared);
  return index;
}

// ---------------------------------------------------------------------------
// vector_top_k: an eponymous-only table function

// Columns of the table function; the three arguments are its hidden columns.
enum Column { kId = 0, kIndexName = 1, kQuery = 2, kK = 3 };
constexpr int kArguments = 3;
constexpr const char* kArgumentNames[kArguments] = {"index_name", "query", "k"};

struct TopKTable {
  sqlite3_vtab base;  // first, so SQLite's pointer converts to ours
  sqlite3* db;
  ConnectionVectors* copies;  // the connection's, owned by the module registration
};

struct TopKCursor {
  sqlite3_vtab_cursor base;  // first, as above
  std::vector<std::int64_t> ids;  // nearest first
  std::size_t position = 0;
  // The arguments as given, for reads of the hidden columns.
  std::string index_name;
  std::vector<std::uint8_t> query;
  std::int64_t k = 0;
};

int set_error(sqlite3_vtab* vtab, const std::string& message) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
  return SQLITE_ERROR;
}

int top_k_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(id INTEGER, index_name HIDDEN, query HIDDEN, k HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* table = new (std::nothrow) TopKTable{};
  if (table == nullptr) return SQLITE_NOMEM;
  table->db = db;
  table->copies = static_cast<ConnectionVectors*>(aux);
  *out = &table->base;
  return SQLITE_OK;
}

int top_k_disconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<TopKTable*>(vtab);
  return SQLITE_OK;
}

// The plan needs an equality on each of the three arguments. An argument that is
// missing altogether is the caller's mistake and gets a message; one that is present
// but not usable in this join order only rules this plan out.
int top_k_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  int slot[kArguments] = {-1, -1, -1};
  bool seen[kArguments] = {false, false, false};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    int arg = c.iColumn - kIndexName;
    if (arg < 0 || arg >= kArguments || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    seen[arg] = true;
    if (c.usable && slot[arg] < 0) slot[arg] = i;
  }
  for (int arg = 0; arg < kArguments; ++arg) {
    if (!seen[arg]) {
      return set_error(vtab, fmt::format("vector_top_k: missing argument {}; call it as vector_top_k(index_name, query, k)",
                                         kArgumentNames[arg]));
    }
  }
  for (int arg = 0; arg < kArguments; ++arg) {
    if (slot[arg] < 0) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[slot[arg]].argvIndex = arg + 1;
    info->aConstraintUsage[slot[arg]].omit = 1;
  }
  info->estimatedCost = 1000.0;
  info->estimatedRows = 10;
  return SQLITE_OK;
}

int top_k_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) TopKCursor{};
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = &cursor->base;
  return SQLITE_OK;
}

int top_k_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<TopKCursor*>(cur);
  return SQLITE_OK;
}

// Offers every row of the index's table whose vector has `bytes` bytes to `row`, on
// the caller's own connection: the row's id and its vector. A message on failure.
template <class Row>
std::optional<std::string> scan_rows(sqlite3* db, const VectorIndex& index, std::size_t bytes, Row&& row) {
  std::string error;
  // Qualified with main, where the index was found: a temporary table of the same name
  // must not stand in for it.
  auto scan = prepare(db, fmt::format("SELECT rowid, {} FROM main.{}", quote_identifier(index.column),
                                      quote_identifier(index.table)), error);
  if (!scan) return fmt::format("vector_top_k: {}", error);
  for (;;) {
    auto more = scan->step();
    if (!more) return fmt::format("vector_top_k: {}", more.error().message);
    if (!*more) return std::nullopt;
    if (scan->column_type(1) != sqlite::ColumnType::Blob) continue;
    auto vector = scan->blob_view(1);
    if (!vector || vector->size() != bytes) continue;
    auto id = scan->int64(0);
    if (!id) return fmt::format("vector_top_k: {}", id.error().message);
    row(*id, vector->data());
  }
}

// The copy of the index's table as the caller's transaction reads it.
std::expected<VectorCopy, std::string> read_copy(sqlite3* db, const VectorIndex& index, std::size_t dim) {
  VectorCopy copy;
  copy.table = index.table;
  copy.column = index.column;
  copy.dim = dim;
  auto failed = scan_rows(db, index, dim * 4, [&](std::int64_t id, const std::uint8_t* vector) {
    copy.add(id, vector, kernel::squared_norm(vector, dim));
  });
  if (failed) return std::unexpected(std::move(*failed));
  return copy;
}

// A copy that answers for the table as the caller's transaction reads it, read now if
// the rules allow one to be kept; null when the search must scan the table instead: a
// write transaction (its rows may still roll back), or a reader whose state is not
// named or is older than the shared copy's.
std::expected<std::shared_ptr<const VectorCopy>, std::string> copy_for(sqlite3* db, ConnectionVectors& copies,
                                                                       const VectorIndex& index, std::size_t dim) {
  const std::optional<sqlite::ViewStamp> view = sqlite::view_stamp(db);
  const ReadCopy read = [&] { return read_copy(db, index, dim); };
  if (SharedVectors* shared = copies.shared()) {
    const std::optional<sqlite::FileState> state = copies.state_at(view);
    if (!state) return nullptr;
    return shared->find_or_read(index.table, index.column, dim, *state, read);
  }
  if (!view) return nullptr;
  if (auto kept = copies.fresh(index.table, index.column, dim, *view)) return kept;
  auto copy = read();
  if (!copy) return std::unexpected(std::move(copy.error()));
  return copies.keep(std::move(*copy), *view);
}

// The k nearest rows of the indexed table, by one exact pass over every row: over a copy
// of the table that answers for it as the caller's transaction sees it (copy_for), else
// over the table itself. The scan runs on the caller's own connection, inside the
// caller's statement, so it sees exactly what the caller's transaction sees, uncommitted
// rows included. Rows whose vector is NULL, not a blob or of another length are
// skipped: they have no distance to the query.
int top_k_filter(sqlite3_vtab_cursor* cur, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<TopKCursor*>(cur);
  sqlite3_vtab* vtab = cur->pVtab;
  sqlite3* db = reinterpret_cast<TopKTable*>(vtab)->db;
  cursor->ids.clear();
  cursor->position = 0;
  if (argc != kArguments) return set_error(vtab, "vector_top_k: expects three arguments (index_name, query, k)");

  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    return set_error(vtab, fmt::format("vector_top_k: the index name must be text, got {}",
                                       type_name(sqlite3_value_type(argv[0]))));
  }
  cursor->index_name.assign(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                            static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
    return set_error(vtab, fmt::format("vector_top_k: the query must be an F32_BLOB vector (a blob), got {}",
                                       type_name(sqlite3_value_type(argv[1]))));
  }
  Bytes query_bytes = blob_of(argv[1]);
  cursor->query.assign(query_bytes.begin(), query_bytes.end());
  if (sqlite3_value_type(argv[2]) != SQLITE_INTEGER || sqlite3_value_int64(argv[2]) < 0) {
    std::string got = sqlite3_value_type(argv[2]) == SQLITE_INTEGER
                          ? std::to_string(sqlite3_value_int64(argv[2]))
                          : type_name(sqlite3_value_type(argv[2]));
    return set_error(vtab, fmt::format("vector_top_k: k must be a non-negative integer, got {}", got));
  }
  cursor->k = sqlite3_value_int64(argv[2]);

  std::string error;
  auto index = find_index(db, cursor->index_name, error);
  if (!index) return set_error(vtab, error);
  const std::vector<std::uint8_t>& query = cursor->query;
  if (index->dimension && query.size() != *index->dimension * 4) {
    return set_error(vtab, fmt::format("vector_top_k: the query has {} bytes, but index {} holds F32_BLOB({}) vectors of {} bytes",
                                       query.size(), quote_identifier(cursor->index_name), *index->dimension,
                                       *index->dimension * 4));
  }
  if (query.size() % 4 != 0) {
    return set_error(vtab, fmt::format("vector_top_k: a vector blob holds 4 bytes per component, the query has {} bytes",
                                       query.size()));
  }
  if (cursor->k == 0) return SQLITE_OK;

  const std::size_t dim = query.size() / 4;
  const double query_norm = kernel::squared_norm(query.data(), dim);
  NearestK nearest(static_cast<std::uint64_t>(cursor->k));
  auto copy = copy_for(db, *reinterpret_cast<TopKTable*>(vtab)->copies, *index, dim);
  if (!copy) return set_error(vtab, copy.error());
  if (*copy) {
    std::vector<float> components(dim);
    std::memcpy(components.data(), query.data(), query.size());
    (*copy)->search(components, query_norm, nearest);
  } else {
    auto failed = scan_rows(db, *index, query.size(), [&](std::int64_t id, const std::uint8_t* vector) {
      const kernel::DotNorm dn = kernel::dot_and_norm(query.data(), vector, dim);
      nearest.offer(kernel::cosine_distance(dn.dot, query_norm, dn.norm), id);
    });
    if (failed) return set_error(vtab, *failed);
  }
  cursor->ids = nearest.take_ids();
  return SQLITE_OK;
}

int top_k_next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<TopKCursor*>(cur)->position;
  return SQLITE_OK;
}

int top_k_eof(sqlite3_vtab_cursor* cur) {
  auto* cursor = reinterpret_cast<TopKCursor*>(cur);
  return cursor->position >= cursor->ids.size();
}

int top_k_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int column) {
  auto* cursor = reinterpret_cast<TopKCursor*>(cur);
  switch (column) {
    case kId:
      sqlite3_result_int64(ctx, cursor->ids[cursor->position]);
      break;
    case kIndexName:
      sqlite3_result_text(ctx, cursor->index_name.data(), static_cast<int>(cursor->index_name.size()),
                          SQLITE_TRANSIENT);
      break;
    case kQuery:
      sqlite3_result_blob(ctx, cursor->query.data(), static_cast<int>(cursor->query.size()), SQLITE_TRANSIENT);
      break;
    case kK:
      sqlite3_result_int64(ctx, cursor->k);
      break;
  }
  return SQLITE_OK;
}

int top_k_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<TopKCursor*>(cur)->position);
  return SQLITE_OK;
}

// xCreate is null: the table exists only as its own name, never by CREATE VIRTUAL TABLE.
const sqlite3_module kTopKModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,
    /* xConnect */ top_k_connect,
    /* xBestIndex */ top_k_best_index,
    /* xDisconnect */ top_k_disconnect,
    /* xDestroy */ nullptr,
    /* xOpen */ top_k_open,
    /* xClose */ top_k_close,
    /* xFilter */ top_k_filter,
    /* xNext */ top_k_next,
    /* xEof */ top_k_eof,
    /* xColumn */ top_k_column,
    /* xRowid */ top_k_rowid,
    /* xUpdate */ nullptr,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

}  // namespace

int register_vector_functions(sqlite3* db, ConnectionVectors** copies_out) {
  // Deterministic so that an index may be built on them, innocuous so that they work
  // inside the schema even where untrusted schema is turned off.
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "libsql_vector_idx", 1, kPure, nullptr, libsql_vector_idx, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "vector_distance_cos", 2, kPure, nullptr, vector_distance_cos, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // The copies live as long as the registration: SQLite calls the destructor when the
  // connection closes.
  auto* copies = new (std::nothrow) ConnectionVectors();
  if (copies == nullptr) return SQLITE_NOMEM;
  rc = sqlite3_create_module_v2(db, "vector_top_k", &kTopKModule, copies,
                                [](void* p) { delete static_cast<ConnectionVectors*>(p); });
  if (rc == SQLITE_OK && copies_out != nullptr) *copies_out = copies;
  return rc;
}

}  // namespace orlith::vecfn
