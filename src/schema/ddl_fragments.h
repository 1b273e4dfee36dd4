// The pieces of statement text that the schema's tables, triggers and historical forms
// share: the instant pattern, the column runs, the archive-session probe, the log-insert
// heads and the log payloads. Every file stores them, so an edit here is a schema change.
//
// They are macros so that each statement stays one constant text spliced at compile
// time. Include this only from a .cc file that holds statement texts.
#pragma once

// Shape only (a literal "." under GLOB); the ranges are checked by the engine.
#define TS_GLOB \
  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'"
// The CHECK of every table with the three instants. The trailing "AND 1" is part of
// the stored text.
#define INSTANTS_CHECK \
  "CHECK (valid_from GLOB " TS_GLOB " AND valid_to GLOB " TS_GLOB " AND recorded_at GLOB " TS_GLOB " AND 1)"
// ddl::OPEN_END as SQL text; ddl.cc asserts the two agree.
#define OPEN_END_SQL "'9999-12-31T23:59:59.999999Z'"

// The columns of `concepts` after `rowid_pk` and before `branch_id`, in stored order.
#define CONCEPT_COLUMNS                                         \
  "    id TEXT NOT NULL UNIQUE,\n"                              \
  "    title TEXT NOT NULL,\n"                                  \
  "    content TEXT NOT NULL DEFAULT '',\n"                     \
  "    embedding_model TEXT,\n"                                 \
  "    valid_from TEXT NOT NULL,\n"                             \
  "    valid_to TEXT NOT NULL DEFAULT " OPEN_END_SQL ",\n"      \
  "    recorded_at TEXT NOT NULL,\n"                            \
  "    retired INTEGER NOT NULL DEFAULT 0,\n"
// The columns of `links` before `branch_id`, in stored order (`recorded_at` fifth).
#define LINK_COLUMNS                                       \
  "    source_id TEXT NOT NULL REFERENCES concepts(id),\n" \
  "    target_id TEXT NOT NULL REFERENCES concepts(id),\n" \
  "    edge_type TEXT NOT NULL,\n"                         \
  "    valid_from TEXT NOT NULL,\n"                        \
  "    recorded_at TEXT NOT NULL,\n"                       \
  "    valid_to TEXT NOT NULL DEFAULT " OPEN_END_SQL ",\n" \
  "    weight REAL NOT NULL DEFAULT 1.0,\n"                \
  "    properties TEXT NOT NULL DEFAULT '{}',\n"
#define WEIGHT_CHECK "    CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),\n"
// Historical: the key of `links` before lineages (before version 15).
#define LINK_KEY_PRE_LINEAGE "    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at),\n"

// The update of the latest-belief projection's row: the values of the row with the
// greatest stamp, so an earlier stamp arriving late leaves the current row alone.
#define LINKS_CURRENT_NEWER_WINS                                  \
  "        valid_to    = excluded.valid_to,\n"                    \
  "        weight      = excluded.weight,\n"                      \
  "        properties  = excluded.properties,\n"                  \
  "        recorded_at = excluded.recorded_at\n"                  \
  "    WHERE excluded.recorded_at > links_current.recorded_at;\n"
// The single-open trigger up to its lineage and start tests, which the generations
// before and after lineages spell differently.
#define SINGLE_OPEN_HEAD                                   \
  "CREATE TRIGGER IF NOT EXISTS trg_links_single_open\n"  \
  "BEFORE INSERT ON links\n"                              \
  "WHEN NEW.valid_to = " OPEN_END_SQL "\n"                \
  "AND EXISTS (\n"                                        \
  "    SELECT 1 FROM links_current\n"                     \
  "    WHERE source_id  = NEW.source_id\n"                \
  "    AND target_id  = NEW.target_id\n"                  \
  "    AND edge_type  = NEW.edge_type\n"

// Only an archive session's own statements, inside its transaction, can see the
// marker, so a guard gated on its absence refuses every other delete.
#define MARKER_ABSENT                                              \
  "WHEN NOT EXISTS (\n"                                            \
  "    SELECT 1 FROM sqlite_master\n"                              \
  "    WHERE type = 'table' AND name = 'orlith_archive_session'\n" \
  ")\n"

#define LOG_INSERT \
  "    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)\n"
// Historical: the log insert before lineages (before version 12), without `branch_id`.
#define LOG_INSERT_PRE_V12 \
  "    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)\n"

// Concept payload, version 2: members in this order, no identifier and no lineage
// (the log row carries both).
#define CONCEPT_PAYLOAD                                                        \
  "        json_object('v', 2, 'title', NEW.title, 'content', NEW.content,\n" \
  "            'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,\n"      \
  "            'retired', NEW.retired,\n"                                      \
  "            'embedding_model', NEW.embedding_model),\n"
// Link payload, version 1. json_object would render the REAL weight with 15
// significant digits, and every reader of the log (past beliefs, rows inherited on
// retirement, diffs) would then see another number than the one stored. This SQLite's
// printf is not correctly rounded at 17 digits (values near the ends of the range come
// out one unit off), while 18 digits read back to the stored double throughout; json()
// turns the text into a JSON number. The properties text is embedded as a JSON value.
// The pre-lineage bodies the ladder lays use it too, so a log row reads the same
// whichever body wrote it.
#define LINK_PAYLOAD                                                                      \
  "        json_object('v', 1, 'source_id', NEW.source_id, 'target_id', NEW.target_id,\n" \
  "            'edge_type', NEW.edge_type, 'valid_from', NEW.valid_from,\n"               \
  "            'valid_to', NEW.valid_to, 'weight', json(printf('%!.18g', NEW.weight)),\n" \
  "            'properties', json(NEW.properties)),\n"
