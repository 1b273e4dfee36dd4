// Classification of failed writes into DbError variants: trigger refusals by their
// texts, foreign-key failures by their result code, everything else as Engine.
#include "error/classify.h"

#include <array>
#include <utility>

#include "error/try.h"
#include "schema/refusals.h"

namespace orlith::error {

namespace {

constexpr int kTriggerRaise = 1811;      // SQLITE_CONSTRAINT_TRIGGER
constexpr int kForeignKeyFailure = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY

constexpr std::array<std::pair<AbortKind, std::string_view>, 6> kRefusals = {{
    {AbortKind::SingleOpen, schema::refusals::SINGLE_OPEN},
    {AbortKind::RecordedAtOrder, schema::refusals::RECORDED_AT_ORDER},
    {AbortKind::PhysicalDelete, schema::refusals::PHYSICAL_DELETE},
    {AbortKind::CrossLineage, schema::refusals::CROSS_LINEAGE},
    {AbortKind::BranchProvenance, schema::refusals::BRANCH_PROVENANCE},
    {AbortKind::BranchAppendOnly, schema::refusals::BRANCH_APPEND_ONLY},
}};

// The first column of the first row as text, for a one-parameter look-up by id.
std::optional<std::string> look_up_text(sqlite::Connection& conn, std::string_view sql, std::string_view id) {
  const std::array<sqlite::Value, 1> params{std::string(id)};
  auto value = conn.query_value(sql, params);
  if (!value || !*value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&**value)) return *text;
  return std::nullopt;
}

sqlite::Result<bool> concept_exists(sqlite::Connection& conn, std::string_view id) {
  const std::array<sqlite::Value, 1> params{std::string(id)};
  ORLITH_ASSIGN_OR_RETURN(auto value, conn.query_value("SELECT 1 FROM concepts WHERE id = ?1", params));
  return value.has_value();
}

}  // namespace

std::optional<AbortKind> abort_kind(const sqlite::Error& error) {
  if (error.extended_code != kTriggerRaise) return std::nullopt;
  for (const auto& [kind, text] : kRefusals) {
    if (error.message.find(text) != std::string::npos) return kind;
  }
  return std::nullopt;
}

std::optional<std::string> current_recorded_at(sqlite::Connection& conn, std::string_view id) {
  return look_up_text(conn, "SELECT recorded_at FROM concepts WHERE id = ?1", id);
}

std::optional<std::string> lineage_of_concept(sqlite::Connection& conn, std::string_view id) {
  return look_up_text(conn, "SELECT branch_id FROM concepts WHERE id = ?1", id);
}

sqlite::Result<std::optional<std::string>> missing_endpoint(sqlite::Connection& conn, std::string_view source,
                                                            std::string_view target) {
  for (std::string_view id : {source, target}) {
    ORLITH_ASSIGN_OR_RETURN(auto exists, concept_exists(conn, id));
    if (!exists) return std::optional<std::string>(std::string(id));
  }
  return std::optional<std::string>();
}

DbError classify(sqlite::Connection& conn, sqlite::Error error, const ErrorContext& context) {
  const auto kind = abort_kind(error);
  const auto* edge = std::get_if<ErrorContext::Edge>(&context.what);
  const auto* concept_write = std::get_if<ErrorContext::Concept>(&context.what);

  if (kind == AbortKind::SingleOpen && edge) {
    return DbError::single_open_violation(std::string(edge->source), std::string(edge->target),
                                          std::string(edge->edge_type));
  }
  if (kind == AbortKind::RecordedAtOrder && concept_write) {
    return DbError::recorded_at_regression(std::string(concept_write->stamp),
                                           current_recorded_at(conn, concept_write->id).value_or(""));
  }
  if (kind == AbortKind::PhysicalDelete) {
    if (const auto* del = std::get_if<ErrorContext::Delete>(&context.what)) {
      return DbError::archive_violation(std::string(del->table));
    }
  }
  if (kind == AbortKind::CrossLineage && concept_write) {
    return DbError::cross_lineage(std::string(concept_write->id),
                                  lineage_of_concept(conn, concept_write->id).value_or("?"),
                                  std::string(concept_write->branch));
  }

  if (error.extended_code == kForeignKeyFailure) {
    if (edge) {
      // Only a missing endpoint is NotFound. When both endpoints exist the failing
      // reference is another column (the lineage), and when the look-up itself fails
      // nothing is known; naming the source "not found" would then be false about a
      // node that exists, so the engine's own error goes back instead.
      auto missing = missing_endpoint(conn, edge->source, edge->target);
      if (missing && *missing) return DbError::not_found(std::move(**missing));
      return DbError::engine(std::move(error));
    }
    if (const auto* ref = std::get_if<ErrorContext::Reference>(&context.what)) {
      return DbError::not_found(std::string(ref->id));
    }
  }
  return DbError::engine(std::move(error));
}

}  // namespace orlith::error
