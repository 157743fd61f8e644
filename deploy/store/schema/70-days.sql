-- How long alerts are kept: NULL, for ever (as made); else days older than
-- that go whole, at the loader's next hourly alerts_maintain () (the
-- writers' runs stay: what a writer sent is not missing for being old).
--   UPDATE alerts_kept SET keep = interval '90 days';
CREATE TABLE IF NOT EXISTS alerts_kept (keep interval CHECK (keep >= interval '1 day'));
INSERT INTO alerts_kept SELECT NULL WHERE NOT EXISTS (SELECT FROM alerts_kept);

-- The days FIRST to LAST (UTC) each a partition of alerts, rows of theirs
-- waiting in alerts_default moved in (for a restore of old rows, say).
CREATE OR REPLACE FUNCTION alerts_add_days (first date, last date) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  day date;
  name text;
  low timestamptz;
BEGIN
  FOR day IN SELECT generate_series (first, last, interval '1 day')::date LOOP
    name := 'alerts_' || to_char (day, 'YYYYMMDD');
    low := (day::text || ' 00:00:00+00')::timestamptz;
    CONTINUE WHEN to_regclass (name) IS NOT NULL
      OR EXISTS (SELECT FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                 WHERE i.inhparent = 'alerts'::regclass AND c.relname LIKE 'alerts\_to\_%'
                 AND c.relname >= 'alerts_to_' || to_char (day + 1, 'YYYYMMDD'));
    EXECUTE format ('CREATE TABLE %I (LIKE alerts INCLUDING DEFAULTS INCLUDING CONSTRAINTS)', name);
    -- (Straight from the default partition: the rows stay taken, no trigger of alerts runs.)
    EXECUTE format ('WITH moved AS (DELETE FROM alerts_default WHERE time >= $1 AND time < $2 RETURNING *) '
                    'INSERT INTO %I SELECT * FROM moved', name) USING low, low + interval '1 day';
    EXECUTE format ('ALTER TABLE alerts ATTACH PARTITION %I FOR VALUES FROM (%L) TO (%L)', name, low, low + interval '1 day');
  END LOOP;
END
$$;

-- What the loader runs at its start and hourly: the days from yesterday to
-- a week ahead made, the days older than alerts_kept dropped.
CREATE OR REPLACE FUNCTION alerts_maintain () RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  today date := (now () AT TIME ZONE 'UTC')::date;
  oldest date := (SELECT (now () AT TIME ZONE 'UTC' - keep)::date FROM alerts_kept);
  part record;
BEGIN
  PERFORM alerts_add_days (today - 1, today + 7);
  IF oldest IS NULL THEN
    RETURN;
  END IF;
  -- A day goes when all of it is older; the partition of the times before
  -- an upgrade (alerts_to_DAY) when its last day is.
  FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
              WHERE i.inhparent = 'alerts'::regclass AND c.relname ~ '^alerts_(to_)?[0-9]{8}$'
              AND to_date (right (c.relname, 8), 'YYYYMMDD') + CASE WHEN c.relname LIKE 'alerts\_to\_%' THEN 0 ELSE 1 END
                  <= oldest LOOP
    EXECUTE format ('DROP TABLE %I', part.relname);
  END LOOP;
  -- What disagreed with the store is kept as long as the alerts are.
  DELETE FROM alert_conflicts WHERE received < oldest;
  DELETE FROM conflict_counts WHERE day < oldest;
  -- The dropped days' alarm counts (a drop runs no trigger).
  DELETE FROM alarm_counts WHERE slot < oldest::timestamp AT TIME ZONE 'UTC';
END
$$;

REVOKE ALL ON FUNCTION alerts_add_days (date, date), alerts_maintain () FROM PUBLIC;
GRANT EXECUTE ON FUNCTION alerts_maintain () TO alert_loader;
GRANT SELECT ON alerts_kept TO alert_loader, alert_reader;
