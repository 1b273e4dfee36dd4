// The six texts with which the ledger's triggers refuse a change. They are part of the
// file format (stored inside the trigger bodies) and the classifier recognises
// refusals by them, so both sides take them from here.
#pragma once

#include <string_view>

// Macros rather than constants only so that the trigger statements can splice the very
// same literals into their SQL at compile time; use the constants below everywhere else.
#define ORLITH_REFUSAL_SINGLE_OPEN "orlith: edge already has an open interval; retire it first"
#define ORLITH_REFUSAL_RECORDED_AT_ORDER "orlith: concept recorded_at must be strictly increasing"
#define ORLITH_REFUSAL_PHYSICAL_DELETE "orlith: physical delete blocked outside archive session"
#define ORLITH_REFUSAL_CROSS_LINEAGE \
  "orlith: concept belongs to another lineage; a branch inherits concepts, it does not restate them"
#define ORLITH_REFUSAL_BRANCH_PROVENANCE "orlith: branch_id is provenance and cannot be changed"
#define ORLITH_REFUSAL_BRANCH_APPEND_ONLY "orlith: branch records are append-only"

namespace orlith::schema::refusals {

inline constexpr std::string_view SINGLE_OPEN = ORLITH_REFUSAL_SINGLE_OPEN;
inline constexpr std::string_view RECORDED_AT_ORDER = ORLITH_REFUSAL_RECORDED_AT_ORDER;
inline constexpr std::string_view PHYSICAL_DELETE = ORLITH_REFUSAL_PHYSICAL_DELETE;
inline constexpr std::string_view CROSS_LINEAGE = ORLITH_REFUSAL_CROSS_LINEAGE;
inline constexpr std::string_view BRANCH_PROVENANCE = ORLITH_REFUSAL_BRANCH_PROVENANCE;
inline constexpr std::string_view BRANCH_APPEND_ONLY = ORLITH_REFUSAL_BRANCH_APPEND_ONLY;

}  // namespace orlith::schema::refusals
