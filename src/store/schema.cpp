// The schema script, run as one batch at every open. Every statement is
// idempotent, so one script serves a new file and every older one; changes
// that need data moved are done by the open repairs and the data's owners,
// never by editing a statement here (an old file would not see the change).
#include "store/store.h"

namespace korvanel::store {
namespace {

constexpr std::string_view kSchema = R"SQL(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE TABLE IF NOT EXISTS korvanel_sessions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  dry_run INTEGER NOT NULL DEFAULT 0 CHECK (dry_run IN (0, 1)),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS raw_events (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  source TEXT NOT NULL,
  external_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  normalized TEXT NOT NULL CHECK (json_valid(normalized)),
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  occurred_at TEXT NOT NULL,
  received_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (source, external_id)
) STRICT;

CREATE INDEX IF NOT EXISTS raw_events_session_received_idx ON raw_events(session_id, received_at DESC);
CREATE INDEX IF NOT EXISTS raw_events_status_idx ON raw_events(status);

CREATE TABLE IF NOT EXISTS connector_raw_logs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  source TEXT NOT NULL,
  transport TEXT NOT NULL,
  event_type TEXT,
  external_id TEXT,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  normalized INTEGER NOT NULL DEFAULT 0 CHECK (normalized IN (0, 1)),
  received_at TEXT NOT NULL
) STRICT;

CREATE INDEX IF NOT EXISTS connector_raw_logs_session_received_idx ON connector_raw_logs(session_id, received_at DESC);
CREATE INDEX IF NOT EXISTS connector_raw_logs_source_received_idx ON connector_raw_logs(source, received_at DESC);

CREATE TABLE IF NOT EXISTS donations (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  raw_event_id TEXT NOT NULL UNIQUE REFERENCES raw_events(id),
  source TEXT NOT NULL,
  external_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  donor_id TEXT,
  donor_name TEXT,
  donor_avatar TEXT,
  message TEXT,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  membership_level TEXT,
  original_amount TEXT,
  original_currency TEXT,
  amount_vnd TEXT,
  valuation_method TEXT,
  fx_rate TEXT,
  fx_provider TEXT,
  fx_rate_timestamp TEXT,
  status TEXT NOT NULL,
  review_reason TEXT,
  added_seconds INTEGER NOT NULL DEFAULT 0,
  rule_snapshot TEXT CHECK (rule_snapshot IS NULL OR json_valid(rule_snapshot)),
  occurred_at TEXT NOT NULL,
  archived_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE INDEX IF NOT EXISTS donations_session_created_idx ON donations(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS donations_status_idx ON donations(status);

CREATE TABLE IF NOT EXISTS timer_state (
  session_id TEXT PRIMARY KEY REFERENCES korvanel_sessions(id),
  mode TEXT NOT NULL DEFAULT 'stopped' CHECK (mode IN ('stopped', 'running', 'paused')),
  deadline TEXT,
  remaining_seconds INTEGER NOT NULL DEFAULT 0 CHECK (remaining_seconds >= 0),
  version INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS timer_ledger (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  event_id TEXT REFERENCES donations(id),
  delta_seconds INTEGER NOT NULL,
  reason TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT 'system',
  created_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX IF NOT EXISTS timer_ledger_event_uidx ON timer_ledger(event_id) WHERE event_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS timer_ledger_session_created_idx ON timer_ledger(session_id, created_at DESC);

CREATE TABLE IF NOT EXISTS timer_manual_events (
  ledger_id TEXT PRIMARY KEY REFERENCES timer_ledger(id),
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  operation TEXT NOT NULL CHECK (operation IN ('adjust', 'reset')),
  requested_seconds INTEGER,
  before_seconds INTEGER,
  after_seconds INTEGER,
  imported INTEGER NOT NULL DEFAULT 0 CHECK (imported IN (0, 1)),
  archived_at TEXT
) STRICT;

CREATE INDEX IF NOT EXISTS timer_manual_events_session_active_idx ON timer_manual_events(session_id, archived_at, ledger_id);

CREATE TABLE IF NOT EXISTS fx_rates (
  id TEXT PRIMARY KEY,
  base_currency TEXT NOT NULL,
  quote_currency TEXT NOT NULL DEFAULT 'VND',
  rate TEXT NOT NULL,
  provider TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  created_at TEXT NOT NULL
) STRICT;

CREATE INDEX IF NOT EXISTS fx_rates_pair_fetched_idx ON fx_rates(base_currency, quote_currency, fetched_at DESC);

CREATE TABLE IF NOT EXISTS timer_rules (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE REFERENCES korvanel_sessions(id),
  config TEXT NOT NULL CHECK (json_valid(config)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS membership_valuations (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  level_name TEXT NOT NULL,
  level_key TEXT NOT NULL,
  amount_vnd TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (platform, level_key)
) STRICT;

CREATE TABLE IF NOT EXISTS connector_state (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  source TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'disconnected',
  transport TEXT,
  config TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(config)),
  cursor TEXT,
  last_event_at TEXT,
  last_heartbeat TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, source)
) STRICT;

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL CHECK (json_valid(value)),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS session_source_totals (
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  source TEXT NOT NULL,
  total_vnd TEXT NOT NULL,
  PRIMARY KEY (session_id, source)
) STRICT;

CREATE TABLE IF NOT EXISTS connector_event_links (
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  source TEXT NOT NULL,
  external_id TEXT NOT NULL,
  target_raw_event_id TEXT NOT NULL REFERENCES raw_events(id),
  relation TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (source, external_id)
) STRICT;

CREATE INDEX IF NOT EXISTS connector_event_links_target_idx ON connector_event_links(target_raw_event_id);

CREATE TABLE IF NOT EXISTS spinwheel_spins (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  wheel_id TEXT NOT NULL,
  donation_id TEXT REFERENCES donations(id),
  amount_vnd TEXT NOT NULL,
  preview INTEGER NOT NULL CHECK (preview IN (0, 1)),
  selected_item_id TEXT NOT NULL,
  selected_item_label TEXT NOT NULL,
  selected_item_color TEXT NOT NULL,
  selected_slot INTEGER NOT NULL,
  wheel_snapshot TEXT NOT NULL CHECK (json_valid(wheel_snapshot)),
  created_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX IF NOT EXISTS spinwheel_spins_donation_uidx ON spinwheel_spins(donation_id) WHERE donation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS spinwheel_spins_session_created_idx ON spinwheel_spins(session_id, created_at DESC);

CREATE TABLE IF NOT EXISTS goal_checkpoint_state (
  session_id TEXT NOT NULL REFERENCES korvanel_sessions(id),
  checkpoint_id TEXT NOT NULL,
  reached_at TEXT NOT NULL,
  PRIMARY KEY (session_id, checkpoint_id)
) STRICT;

CREATE INDEX IF NOT EXISTS goal_checkpoint_state_session_reached_idx ON goal_checkpoint_state(session_id, reached_at DESC);

DROP TABLE IF EXISTS oauth_tokens;

INSERT OR IGNORE INTO schema_migrations(version) VALUES (1),(2),(3),(4),(5),(6),(7);

-- Isolated optional feature data; older versions ignore this table.
CREATE TABLE IF NOT EXISTS throwing_assets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    bytes BLOB NOT NULL
);
)SQL";

}  // namespace

std::string_view schema_script() { return kSchema; }

}  // namespace korvanel::store
