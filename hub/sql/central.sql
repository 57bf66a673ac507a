-- SPDX-License-Identifier: LGPL-2.1-or-later
-- The chain's central record, fed by every shop's satlink-hub.
--
-- Applied by `satlink-hub central migrar` (or a hub started with
-- --central-migrar) under the role that owns the database: the part
-- before the first "-- version:" line always (it only creates what is
-- missing), then every version above the one in schema_version, in order,
-- in one transaction under an advisory lock, so many hubs starting at once
-- apply it once. An everyday hub only reads schema_version. A new version
-- is added at the end as a new "-- version: N" part; a part already
-- shipped is never changed.
--
-- Roles (version 2 on):
--   the owner            runs the migration, the maintenance functions below
--                        and registers shops; needs CREATEROLE for the first
--                        migration, which creates the two group roles:
--   satlink_loja         a shop's hub: inserts its own shop's rows and
--                        updates its own pending entries; nothing else
--   satlink_leitura      reads everything (satlink extrato/exportar, reports)
-- Each shop logs in with a role of its own, registered once by the owner:
--   CREATE ROLE loja_0042 LOGIN PASSWORD '...';
--   SELECT satlink_add_shop('loja-0042', 'loja_0042');
-- Row-level security takes a shop's name from its role, never from what
-- the client says: one shop's role can neither see nor change another's.
--
-- Maintenance, from cron or pg_cron, as the owner:
--   SELECT satlink_create_partitions();        -- daily: months ahead (3)
--   SELECT satlink_apply_retention();          -- monthly: keep 6 years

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

-- version: 2

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'satlink_loja') THEN
    CREATE ROLE satlink_loja NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'satlink_leitura') THEN
    CREATE ROLE satlink_leitura NOLOGIN;
  END IF;
END
$$;

-- The shops of the chain and the role each one logs in with.
CREATE TABLE shops (
  shop text PRIMARY KEY,
  role name NOT NULL UNIQUE,
  added_at timestamptz NOT NULL DEFAULT now()
);

-- The shop of the role running the query; NULL for a role of no shop.
CREATE FUNCTION satlink_shop() RETURNS text
  LANGUAGE sql STABLE
  AS $f$ SELECT shop FROM shops WHERE role = current_user $f$;

-- Registers a shop and lets its role ship.
CREATE FUNCTION satlink_add_shop(p_shop text, p_role name) RETURNS void
  LANGUAGE plpgsql
  AS $f$
BEGIN
  INSERT INTO shops (shop, role) VALUES (p_shop, p_role)
    ON CONFLICT (shop) DO UPDATE SET role = excluded.role;
  EXECUTE format('GRANT satlink_loja TO %I', p_role);
END
$f$;

-- The views go and come back over the new tables.
DROP VIEW documents_per_day, pending_entries, unit_last_status;
ALTER TABLE entries RENAME TO entries_v1;
ALTER INDEX entries_pkey RENAME TO entries_v1_pkey;
ALTER INDEX entries_time RENAME TO entries_v1_time;
ALTER INDEX entries_pending RENAME TO entries_v1_pending;
ALTER INDEX entries_session RENAME TO entries_v1_session;

-- One partition per month (UTC) on the entry's time, so that years of
-- CF-e stay cheap to query and an old month goes with one DROP. The time
-- is part of the key: a partitioned table's unique keys must hold it.
CREATE TABLE entries (
  shop text NOT NULL,
  unit_serial text NOT NULL,
  journal text NOT NULL,
  entry_id bigint NOT NULL,
  time timestamptz NOT NULL,
  day date NOT NULL,                -- the shop's own date of `time` (the hub's time zone)
  till integer NOT NULL,
  function text NOT NULL,
  session integer,
  state text NOT NULL,
  code text NOT NULL DEFAULT '',
  reply text NOT NULL DEFAULT '',
  error text NOT NULL DEFAULT '',
  duration_ms integer NOT NULL DEFAULT 0,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz,
  PRIMARY KEY (shop, unit_serial, journal, entry_id, time)
) PARTITION BY RANGE (time);
CREATE INDEX entries_time ON entries (time);
CREATE INDEX entries_shop_time ON entries (shop, time);
CREATE INDEX entries_day ON entries (day, shop) INCLUDE (function, code);
CREATE INDEX entries_pending ON entries (time) WHERE state = 'pendente';
CREATE INDEX entries_session ON entries (shop, session);
-- The CF-e's key (chave de acesso) of an accepted sale or cancellation is
-- the reply's ninth field: satlink extrato --central looks it up.
CREATE INDEX entries_key ON entries ((split_part(reply, '|', 9)))
  WHERE function IN ('EnviarDadosVenda', 'CancelarUltimaVenda') AND code IN ('06000', '07000');

-- Creates the partition of every month from `from_month` to `months_ahead`
-- months after the current one, those that are missing; returns how many
-- it created. Run it daily: a row whose month has no partition is refused
-- (the hub puts it in quarantine).
CREATE FUNCTION satlink_create_partitions(months_ahead integer DEFAULT 3,
                                          from_month timestamptz DEFAULT NULL) RETURNS integer
  LANGUAGE plpgsql
  AS $f$
DECLARE
  m timestamp := date_trunc('month', coalesce(from_month, now()) AT TIME ZONE 'UTC');
  last timestamp := date_trunc('month', now() AT TIME ZONE 'UTC') + make_interval(months => months_ahead);
  name text;
  made integer := 0;
BEGIN
  WHILE m <= last LOOP
    name := 'entries_' || to_char(m, 'YYYYMM');
    IF to_regclass(quote_ident(name)) IS NULL THEN
      EXECUTE format('CREATE TABLE %I PARTITION OF entries FOR VALUES FROM (%L) TO (%L)', name,
                     (m AT TIME ZONE 'UTC'), ((m + interval '1 month') AT TIME ZONE 'UTC'));
      made := made + 1;
    END IF;
    m := m + interval '1 month';
  END LOOP;
  RETURN made;
END
$f$;

-- Drops the months of entries that ended more than `keep` ago (the CF-e
-- must be kept for years: 6 by default) and the unit status older than
-- `keep_status`; returns the partitions dropped. Run it monthly.
CREATE FUNCTION satlink_apply_retention(keep interval DEFAULT interval '6 years',
                                        keep_status interval DEFAULT interval '1 year') RETURNS integer
  LANGUAGE plpgsql
  AS $f$
DECLARE
  p record;
  dropped integer := 0;
BEGIN
  IF keep < interval '1 month' THEN
    RAISE EXCEPTION 'satlink_apply_retention: keep (%) below a month', keep;
  END IF;
  FOR p IN
    SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) AS bound
    FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent = 'entries'::regclass
  LOOP
    IF (substring(p.bound FROM 'TO \(''([^'']*)''\)'))::timestamptz <= now() - keep THEN
      EXECUTE format('DROP TABLE %I', p.relname);
      dropped := dropped + 1;
    END IF;
  END LOOP;
  DELETE FROM unit_status WHERE time < now() - keep_status;
  RETURN dropped;
END
$f$;

SELECT satlink_create_partitions(3, (SELECT min(time) FROM entries_v1));
INSERT INTO entries (shop, unit_serial, journal, entry_id, time, day, till, function, session, state, code, reply,
                     error, duration_ms, received_at, updated_at)
  SELECT shop, unit_serial, journal, entry_id, time, (time)::date, till, function, session, state, code, reply,
         error, duration_ms, received_at, updated_at
  FROM entries_v1;
DROP TABLE entries_v1;

-- The latest status of every unit, kept by the hubs: the operator's
-- queries read it instead of the whole history.
CREATE TABLE unit_last (LIKE unit_status INCLUDING DEFAULTS, PRIMARY KEY (shop, unit_serial));
INSERT INTO unit_last SELECT DISTINCT ON (shop, unit_serial) * FROM unit_status ORDER BY shop, unit_serial, time DESC;
CREATE INDEX unit_last_certificate ON unit_last (certificate_expiry);
CREATE INDEX unit_status_time ON unit_status (time);

-- Rows the database refused (a constraint, a month without partition),
-- with the reason, as the hub had them: shipping goes on past them. Text
-- columns, so that what one column refused another takes.
CREATE TABLE quarantine (
  shop text NOT NULL,
  unit_serial text,
  journal text,
  entry_id text,
  time text,
  day text,
  till text,
  function text,
  session text,
  state text,
  code text,
  reply text,
  error text,
  duration_ms text,
  refusal text NOT NULL,            -- the database's error
  received_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX quarantine_shop ON quarantine (shop, received_at);

-- Least privilege: a shop's role inserts its rows and settles its pending
-- entries; it deletes nothing, not even its own, and sees only its own
-- (the hub reads nothing back but the rows it is writing).
REVOKE ALL ON schema_version, shops, entries, unit_status, unit_last, quarantine FROM PUBLIC;
REVOKE ALL ON FUNCTION satlink_add_shop(text, name), satlink_create_partitions(integer, timestamptz),
  satlink_apply_retention(interval, interval) FROM PUBLIC;
GRANT SELECT ON schema_version, shops TO satlink_loja, satlink_leitura;
GRANT SELECT, INSERT ON entries, unit_status, unit_last TO satlink_loja;
GRANT UPDATE (state, code, reply, error, duration_ms, updated_at) ON entries TO satlink_loja;
GRANT UPDATE ON unit_last TO satlink_loja;
GRANT INSERT ON quarantine TO satlink_loja;
GRANT SELECT ON entries, unit_status, unit_last, quarantine TO satlink_leitura;

ALTER TABLE shops ENABLE ROW LEVEL SECURITY;
CREATE POLICY loja ON shops FOR SELECT TO satlink_loja USING (role = current_user);
CREATE POLICY leitura ON shops FOR SELECT TO satlink_leitura USING (true);

ALTER TABLE entries ENABLE ROW LEVEL SECURITY;
CREATE POLICY loja_le ON entries FOR SELECT TO satlink_loja USING (shop = satlink_shop());
CREATE POLICY loja_insere ON entries FOR INSERT TO satlink_loja WITH CHECK (shop = satlink_shop());
-- Only a pending entry may change (when its outcome is learnt): a settled
-- CF-e stays as shipped.
CREATE POLICY loja_acerta ON entries FOR UPDATE TO satlink_loja
  USING (shop = satlink_shop() AND state = 'pendente') WITH CHECK (shop = satlink_shop());
CREATE POLICY leitura ON entries FOR SELECT TO satlink_leitura USING (true);

ALTER TABLE unit_status ENABLE ROW LEVEL SECURITY;
CREATE POLICY loja_le ON unit_status FOR SELECT TO satlink_loja USING (shop = satlink_shop());
CREATE POLICY loja_insere ON unit_status FOR INSERT TO satlink_loja WITH CHECK (shop = satlink_shop());
CREATE POLICY leitura ON unit_status FOR SELECT TO satlink_leitura USING (true);

ALTER TABLE unit_last ENABLE ROW LEVEL SECURITY;
CREATE POLICY loja_le ON unit_last FOR SELECT TO satlink_loja USING (shop = satlink_shop());
CREATE POLICY loja_insere ON unit_last FOR INSERT TO satlink_loja WITH CHECK (shop = satlink_shop());
CREATE POLICY loja_acerta ON unit_last FOR UPDATE TO satlink_loja
  USING (shop = satlink_shop()) WITH CHECK (shop = satlink_shop());
CREATE POLICY leitura ON unit_last FOR SELECT TO satlink_leitura USING (true);

ALTER TABLE quarantine ENABLE ROW LEVEL SECURITY;
CREATE POLICY loja_insere ON quarantine FOR INSERT TO satlink_loja WITH CHECK (shop = satlink_shop());
CREATE POLICY leitura ON quarantine FOR SELECT TO satlink_leitura USING (true);

-- The views run with the rights of who queries them (row-level security
-- included), and each filters on indexed columns.

-- Documents issued per shop and day (the shop's own date): accepted sales
-- and cancellations. `WHERE day = ...` reads the day's index only.
CREATE VIEW documents_per_day WITH (security_invoker = true) AS
  SELECT shop, day,
         count(*) FILTER (WHERE function = 'EnviarDadosVenda' AND code = '06000') AS sales,
         count(*) FILTER (WHERE function = 'CancelarUltimaVenda' AND code = '07000') AS cancellations
  FROM entries
  WHERE function IN ('EnviarDadosVenda', 'CancelarUltimaVenda')
  GROUP BY shop, day;

-- Sales and cancellations whose outcome is still unknown an hour on.
CREATE VIEW pending_entries WITH (security_invoker = true) AS
  SELECT shop, unit_serial, entry_id, time, till, function, session, now() - time AS age
  FROM entries
  WHERE state = 'pendente' AND time < now() - interval '1 hour';

CREATE VIEW unit_last_status WITH (security_invoker = true) AS
  SELECT * FROM unit_last;

-- Units whose certificate expires within 30 days (or has expired).
CREATE VIEW certificates_expiring WITH (security_invoker = true) AS
  SELECT shop, unit_serial, certificate_expiry, certificate_expiry - now() AS remaining
  FROM unit_last
  WHERE certificate_expiry < now() + interval '30 days';

-- Registered shops with no entry for 3 days (or none at all).
CREATE VIEW silent_shops WITH (security_invoker = true) AS
  SELECT s.shop, last.time AS last_entry, now() - last.time AS silent_for
  FROM shops s
  LEFT JOIN LATERAL (SELECT e.time FROM entries e WHERE e.shop = s.shop ORDER BY e.time DESC LIMIT 1) last ON true
  WHERE last.time IS NULL OR last.time < now() - interval '3 days';

GRANT SELECT ON documents_per_day, pending_entries, unit_last_status, certificates_expiring, silent_shops
  TO satlink_leitura;
