// A connection's prepared statements kept for reuse, keyed by their text, so that a read
// run many times (a walk) compiles its statements once per connection instead of once
// per run. Several threads share the reader connection: a statement is lent to one
// caller at a time and comes back reset, unbound and with its counters cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "sqlite/statement.h"

struct sqlite3;

namespace orlith::sqlite {

class StatementCache;

// A statement lent by a StatementCache. Returned when the lease ends: reset, every
// binding cleared and the statement's status counters set to zero, so the next
// borrower finds it as a fresh prepare would leave it. A lease that outlives its
// connection finalises its statement instead.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  const Statement& operator*() const { return stmt_; }
  Statement* operator->() { return &stmt_; }
  const Statement* operator->() const { return &stmt_; }

 private:
  friend class StatementCache;
  struct Pool;
  CachedStatement(std::shared_ptr<Pool> pool, std::size_t key, Statement stmt)
      : pool_(std::move(pool)), key_(key), stmt_(std::move(stmt)) {}
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::size_t key_ = 0;  // the hash of the statement's text
  Statement stmt_;
};

class StatementCache {
 public:
  // Statements kept idle at most; the least recently returned goes first.
  static constexpr std::size_t kCapacity = 32;

  StatementCache();
  StatementCache(StatementCache&&) noexcept = default;
  StatementCache& operator=(StatementCache&&) noexcept = default;
  ~StatementCache();

  // An idle statement of exactly `sql`, or a new one prepared by `prepare` (which must
  // prepare `sql` on the cache's connection) when none is idle: never one another
  // borrower holds. Schema changes need nothing here: SQLite recompiles a statement
  // whose schema changed at its next step, as it does for any prepared statement.
  template <class Prepare>
  Result<CachedStatement> borrow(std::string_view sql, Prepare&& prepare) {
    const std::size_t key = std::hash<std::string_view>{}(sql);
    if (auto idle = take_idle(key, sql)) return CachedStatement(pool_, key, std::move(*idle));
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    note_prepared();
    return CachedStatement(pool_, key, std::move(*stmt));
  }

  // Finalises every idle statement; statements on loan are finalised when returned.
  // Called before the connection closes.
  void close();

  // Statements this cache has prepared since it was made, for tests that count them.
  std::uint64_t prepared() const;

 private:
  std::optional<Statement> take_idle(std::size_t key, std::string_view sql);
  void note_prepared();

  std::shared_ptr<CachedStatement::Pool> pool_;
};

}  // namespace orlith::sqlite
