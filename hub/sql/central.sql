-- SPDX-License-Identifier: LGPL-2.1-or-later
-- The chain's central record, fed by every shop's satlink-hub.
--
-- Each hub applies this file when it connects: the part before the first
-- "-- version:" line always (it only creates what is missing), then every
-- version above the one in schema_version, in order, in one transaction
-- under an advisory lock, so many hubs starting at once apply it once.
-- A new version is added at the end as a new "-- version: N" part; a part
-- already shipped is never changed.

CREATE TABLE IF NOT EXISTS schema_version (
  version integer NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now()
);

-- version: 1

-- Every journal entry of every hub: one row per call the hub made on its
-- unit. A sale or cancellation that is still pending (no reply yet) is
-- updated when the hub learns its outcome; a row that is no longer pending
-- never changes.
CREATE TABLE entries (
  shop text NOT NULL,               -- the hub's --loja
  unit_serial text NOT NULL,        -- NSERIE of the unit
  journal text NOT NULL,            -- the hub's journal (a new journal file gets a new one)
  entry_id bigint NOT NULL,         -- the entry's id in that journal
  time timestamptz NOT NULL,        -- when the call began
  till integer NOT NULL,            -- -1: the hub's own calls
  function text NOT NULL,           -- the SAT function's name
  session integer,                  -- the unit's session number; NULL when the hub answered
  state text NOT NULL,              -- pendente, respondida, resolvida, nao_recebida, falha, interrompida
  code text NOT NULL DEFAULT '',    -- the reply code (EEEEE)
  reply text NOT NULL DEFAULT '',   -- the whole reply of a sale or cancellation
  error text NOT NULL DEFAULT '',   -- the library's error text
  duration_ms integer NOT NULL DEFAULT 0,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz,
  PRIMARY KEY (shop, unit_serial, journal, entry_id)
);
CREATE INDEX entries_time ON entries (time);
CREATE INDEX entries_pending ON entries (time) WHERE state = 'pendente';
CREATE INDEX entries_session ON entries (shop, session);

-- The unit's state as ConsultarStatusOperacional told it, each time the
-- hub asked.
CREATE TABLE unit_status (
  shop text NOT NULL,
  unit_serial text NOT NULL,
  time timestamptz NOT NULL,              -- when the unit answered
  operation_state integer,                -- ESTADO_OPERACAO
  certificate_expiry timestamptz,         -- end of CERT_VENCIMENTO's day
  memory_used_bytes double precision,     -- MT_USADA
  memory_total_bytes double precision,    -- MT_TOTAL
  last_transmission timestamptz,          -- DH_CFE
  last_sefaz_contact timestamptz,         -- DH_ULTIMA
  software_version text,                  -- VER_SB
  layout_version text,                    -- VER_LAYOUT
  clock_offset_seconds double precision,  -- the unit's clock minus the hub's
  reply text NOT NULL,                    -- the whole reply
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (shop, unit_serial, time)
);

-- The last status of every unit.
CREATE VIEW unit_last_status AS
  SELECT DISTINCT ON (shop, unit_serial) *
  FROM unit_status
  ORDER BY shop, unit_serial, time DESC;

-- Documents issued per shop and day (the day in the database's TimeZone):
-- accepted sales and cancellations.
CREATE VIEW documents_per_day AS
  SELECT shop, (time)::date AS day,
         count(*) FILTER (WHERE function = 'EnviarDadosVenda' AND code = '06000') AS sales,
         count(*) FILTER (WHERE function = 'CancelarUltimaVenda' AND code = '07000') AS cancellations
  FROM entries
  WHERE function IN ('EnviarDadosVenda', 'CancelarUltimaVenda')
  GROUP BY shop, (time)::date;

-- Sales and cancellations whose outcome is still unknown an hour on: the
-- shop's hub could not learn from its unit whether they were issued.
CREATE VIEW pending_entries AS
  SELECT shop, unit_serial, entry_id, time, till, function, session, now() - time AS age
  FROM entries
  WHERE state = 'pendente' AND time < now() - interval '1 hour';
