-- The alarm load, as alarm management judges it (ISA-18.2, EEMUA 191):
-- alerts per plant (an operator's position) per 10 minutes, the periods
-- in flood (more than 10), the most frequent alarms and the chattering
-- ones. A rollup kept with the rows (alarm_counts) makes the figures cheap
-- at any size; the functions below are what readers (the board, psql, a
-- spreadsheet) ask.

-- Which of an alert's texts is its plant, its area and (together, in
-- order) its alarm: the site's setting, one row. Changed, the counts are
-- made again from the alerts (a while, on a large store):
--   UPDATE alarm_settings SET plant = 'third_text', area = 'second_text';
CREATE TABLE IF NOT EXISTS alarm_settings (
  plant text   NOT NULL DEFAULT 'second_text',
  area  text   NOT NULL DEFAULT 'third_text',
  alarm text[] NOT NULL DEFAULT '{first_text,list_text}',
  one   boolean PRIMARY KEY DEFAULT true CHECK (one),
  CHECK (ARRAY[plant, area] <@ '{first_text,second_text,third_text,list_text}'
         AND alarm <@ '{first_text,second_text,third_text,list_text}' AND cardinality (alarm) > 0)
);
INSERT INTO alarm_settings DEFAULT VALUES ON CONFLICT DO NOTHING;

-- Alerts per 10 minutes (from a UTC hour), plant and alarm: the rows the
-- store holds, counted as they are added and deleted. The texts are as
-- long as the hosts made them: the key is their 64-bit digests. Room is
-- left in each page, so that a count's update stays in it (HOT).
CREATE TABLE IF NOT EXISTS alarm_counts (
  slot      timestamptz NOT NULL,
  plant_key bigint      NOT NULL,  -- alarm_key (plant)
  alarm_key bigint      NOT NULL,
  plant     text        NOT NULL,
  alarm     text        NOT NULL,  -- a JSON array of the alarm's texts
  alerts    bigint      NOT NULL
) WITH (fillfactor = 50);
CREATE UNIQUE INDEX IF NOT EXISTS alarm_counts_key ON alarm_counts (slot, plant_key, alarm_key);
CREATE INDEX IF NOT EXISTS alarm_counts_by_plant ON alarm_counts (plant_key, slot);

-- The 10 minutes that AT is in.
CREATE OR REPLACE FUNCTION alarm_slot (at timestamptz) RETURNS timestamptz
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT date_bin (interval '10 minutes', at, timestamptz '2000-01-01 00:00:00+00')
$$;
CREATE OR REPLACE FUNCTION alarm_key (text text) RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT hashtextextended (text, 0)
$$;

-- An alert's plant, area and alarm from its four texts, as the settings
-- say: written from them (alarm_settings_apply), so that each costs a
-- column's read where it is used.
CREATE OR REPLACE FUNCTION alarm_settings_apply () RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
  s alarm_settings := (SELECT s FROM alarm_settings s);
  texts constant text := '(first_text text, second_text text, third_text text, list_text text)';
BEGIN
  EXECUTE format ('CREATE OR REPLACE FUNCTION alarm_plant %s RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE '
                  'AS $f$ SELECT %I $f$', texts, s.plant);
  EXECUTE format ('CREATE OR REPLACE FUNCTION alarm_area %s RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE '
                  'AS $f$ SELECT %I $f$', texts, s.area);
  EXECUTE format ('CREATE OR REPLACE FUNCTION alarm_of %s RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE '
                  'AS $f$ SELECT json_build_array (%s)::text $f$', texts,
                  (SELECT string_agg (format ('%I', t), ', ' ORDER BY n) FROM unnest (s.alarm) WITH ORDINALITY AS u (t, n)));
END
$$;
SELECT alarm_settings_apply ();

-- The counts made again from the alerts.
CREATE OR REPLACE FUNCTION alarm_counts_rebuild () RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  TRUNCATE alarm_counts;
  INSERT INTO alarm_counts
    SELECT slot, alarm_key (plant), alarm_key (alarm), plant, alarm, sum (alerts)
    FROM (SELECT alarm_slot (time) AS slot, alarm_plant (first_text, second_text, third_text, list_text) AS plant,
                 alarm_of (first_text, second_text, third_text, list_text) AS alarm, count (*) AS alerts
          FROM alerts GROUP BY 1, first_text, second_text, third_text, list_text) AS g
    GROUP BY slot, plant, alarm;
END
$$;

CREATE OR REPLACE FUNCTION alarm_settings_changed () RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM alarm_settings_apply ();
  PERFORM alarm_counts_rebuild ();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS alarm_settings_changed ON alarm_settings;
CREATE TRIGGER alarm_settings_changed AFTER UPDATE ON alarm_settings
  FOR EACH STATEMENT EXECUTE FUNCTION alarm_settings_changed ();

-- Rows added are counted, rows deleted (by hand, or a double alerts_added
-- takes out again, which this counts) uncounted; in the key's order, so
-- that loaders adding to the same counts take their locks in one order.
CREATE OR REPLACE FUNCTION alerts_counted () RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET jit = off AS $$
DECLARE
  sign int := CASE TG_OP WHEN 'INSERT' THEN 1 ELSE -1 END;
  emptied bigint := 0;
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    TRUNCATE alarm_counts;
    RETURN NULL;
  END IF;
  WITH texts AS (SELECT alarm_slot (r.time) AS slot, r.first_text, r.second_text, r.third_text, r.list_text, count (*) AS alerts
                 FROM changed r GROUP BY 1, 2, 3, 4, 5),
       counted AS (SELECT slot, plant, alarm, sign * sum (alerts) AS alerts
                   FROM (SELECT slot, alarm_plant (first_text, second_text, third_text, list_text) AS plant,
                                alarm_of (first_text, second_text, third_text, list_text) AS alarm, alerts FROM texts) AS t
                   GROUP BY slot, plant, alarm),
       upserted AS (INSERT INTO alarm_counts AS c
                      SELECT slot, alarm_key (plant), alarm_key (alarm), plant, alarm, alerts FROM counted ORDER BY 1, 2, 3
                    ON CONFLICT (slot, plant_key, alarm_key) DO UPDATE SET alerts = c.alerts + excluded.alerts
                    RETURNING c.alerts)
  SELECT count (*) INTO emptied FROM upserted WHERE alerts = 0;
  -- (A count that came to nothing: its rows deleted, or a double's.)
  IF emptied > 0 THEN
    DELETE FROM alarm_counts c USING (SELECT DISTINCT alarm_slot (r.time) AS slot,
                                             alarm_key (alarm_plant (r.first_text, r.second_text, r.third_text, r.list_text)) AS p,
                                             alarm_key (alarm_of (r.first_text, r.second_text, r.third_text, r.list_text)) AS a
                                      FROM changed r) AS z
      WHERE c.slot = z.slot AND c.plant_key = z.p AND c.alarm_key = z.a AND c.alerts = 0;
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS alerts_counted ON alerts;
CREATE TRIGGER alerts_counted AFTER INSERT ON alerts REFERENCING NEW TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION alerts_counted ();
DROP TRIGGER IF EXISTS alerts_uncounted ON alerts;
CREATE TRIGGER alerts_uncounted AFTER DELETE ON alerts REFERENCING OLD TABLE AS changed
  FOR EACH STATEMENT EXECUTE FUNCTION alerts_counted ();
DROP TRIGGER IF EXISTS alerts_counts_truncated ON alerts;
CREATE TRIGGER alerts_counts_truncated AFTER TRUNCATE ON alerts FOR EACH STATEMENT EXECUTE FUNCTION alerts_counted ();

-- The figures, for a time range [SINCE, UNTIL) of at most 400 days and a
-- plant (NULL: every plant together). A range is its whole 10-minute
-- periods, from the one SINCE is in to the one UNTIL ends in.
CREATE OR REPLACE FUNCTION alarm_range (since timestamptz, until timestamptz) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF since IS NULL OR until IS NULL OR until <= since THEN
    RAISE EXCEPTION 'a time range ends after it begins' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF until - since > interval '400 days' THEN
    RAISE EXCEPTION 'a time range is 400 days at the most' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  RETURN true;
END
$$;
CREATE OR REPLACE FUNCTION alarm_range_end (until timestamptz) RETURNS timestamptz
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT alarm_slot (until - interval '1 microsecond') + interval '10 minutes'
$$;

-- Alerts in each 10 minutes of the range, quiet ones too:
--   SELECT * FROM alarm_load (now () - interval '24 hours', now (), 'PLANT-7');
CREATE OR REPLACE FUNCTION alarm_load (since timestamptz, until timestamptz, for_plant text DEFAULT NULL)
RETURNS TABLE (slot timestamptz, alerts bigint)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  SELECT p.slot, coalesce (sum (c.alerts), 0)::bigint
  FROM generate_series (alarm_slot (since), alarm_range_end (until) - interval '10 minutes', interval '10 minutes') AS p (slot)
  LEFT JOIN alarm_counts c ON c.slot = p.slot
    AND (for_plant IS NULL OR c.plant_key = alarm_key (for_plant) AND c.plant = for_plant)
  WHERE alarm_range (since, until)
  GROUP BY p.slot ORDER BY p.slot
$$;

-- The range at a glance: its periods, alerts, the average and the peak per
-- 10 minutes, how many periods were floods (more than 10) and their share.
CREATE OR REPLACE FUNCTION alarm_load_figures (since timestamptz, until timestamptz, for_plant text DEFAULT NULL)
RETURNS TABLE (periods bigint, alerts bigint, average numeric, peak bigint, flood_periods bigint, flood_share numeric)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  SELECT count (*), sum (l.alerts)::bigint, round (avg (l.alerts), 2), max (l.alerts),
         count (*) FILTER (WHERE l.alerts > 10), round (count (*) FILTER (WHERE l.alerts > 10)::numeric / count (*), 4)
  FROM alarm_load (since, until, for_plant) AS l
$$;

-- Each flood: consecutive periods of more than 10 alerts, from the start
-- of the first to the end of the last, with their alerts and the peak.
CREATE OR REPLACE FUNCTION alarm_floods (since timestamptz, until timestamptz, for_plant text DEFAULT NULL)
RETURNS TABLE (start timestamptz, "end" timestamptz, periods bigint, alerts bigint, peak bigint)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  SELECT min (f.slot), max (f.slot) + interval '10 minutes', count (*), sum (f.alerts)::bigint, max (f.alerts)
  FROM (SELECT l.slot, l.alerts, l.slot - row_number () OVER (ORDER BY l.slot) * interval '10 minutes' AS flood
        FROM alarm_load (since, until, for_plant) AS l WHERE l.alerts > 10) AS f
  GROUP BY f.flood ORDER BY 1
$$;

-- Each alarm's alerts in the range's periods (of the plant, or of all).
CREATE OR REPLACE FUNCTION alarm_counts_in (since timestamptz, until timestamptz, for_plant text)
RETURNS TABLE (slot timestamptz, plant text, alarm text, alerts bigint)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  SELECT c.slot, c.plant, c.alarm, sum (c.alerts)::bigint
  FROM alarm_counts c
  WHERE alarm_range (since, until) AND c.slot >= alarm_slot (since) AND c.slot < alarm_range_end (until)
    AND (for_plant IS NULL OR c.plant_key = alarm_key (for_plant) AND c.plant = for_plant)
  GROUP BY c.slot, c.plant, c.alarm
$$;

-- The most frequent alarms ("bad actors"), each with its share of all the
-- range's alerts (of the plant, or of all):
--   SELECT * FROM alarm_top (now () - interval '7 days', now (), 'PLANT-7');
CREATE OR REPLACE FUNCTION alarm_top (since timestamptz, until timestamptz, for_plant text DEFAULT NULL, most int DEFAULT 10)
RETURNS TABLE (plant text, alarm text, alerts bigint, share numeric)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  SELECT t.plant, t.alarm, t.alerts, round (t.alerts::numeric / t.everything, 4)
  FROM (SELECT c.plant, c.alarm, sum (c.alerts)::bigint AS alerts, sum (sum (c.alerts)) OVER () AS everything
        FROM alarm_counts_in (since, until, for_plant) AS c GROUP BY c.plant, c.alarm) AS t
  ORDER BY t.alerts DESC, t.plant, t.alarm LIMIT least (greatest (most, 1), 100)
$$;

-- Chattering alarms: 3 or more of one alarm within 60 s, each with the
-- most it had within 60 s and its alerts in the range. Read from the rows
-- themselves, only where the counts have 3 in two periods running: each
-- run of such periods (and the one after it) is read once, in time order.
CREATE OR REPLACE FUNCTION alarm_chatter (since timestamptz, until timestamptz, for_plant text DEFAULT NULL)
RETURNS TABLE (plant text, alarm text, most_in_60s bigint, alerts bigint)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
  WITH counts AS MATERIALIZED (SELECT * FROM alarm_counts_in (since, until, for_plant)),
       candidates AS MATERIALIZED (SELECT c.slot, c.plant, c.alarm
                                   FROM counts c LEFT JOIN counts n ON n.slot = c.slot + interval '10 minutes'
                                     AND n.plant = c.plant AND n.alarm = c.alarm
                                   WHERE c.alerts + coalesce (n.alerts, 0) >= 3),
       alarms AS MATERIALIZED (SELECT DISTINCT c.plant, c.alarm FROM candidates c),
       spans AS (SELECT min (d.slot) AS first, least (max (d.slot) + interval '20 minutes', alarm_range_end (until)) AS last
                 FROM (SELECT s.slot, s.slot - dense_rank () OVER (ORDER BY s.slot) * interval '10 minutes' AS run
                       FROM (SELECT DISTINCT c.slot FROM candidates c) AS s) AS d
                 GROUP BY d.run),
       rows AS (SELECT alarm_plant (a.first_text, a.second_text, a.third_text, a.list_text) AS plant,
                       alarm_of (a.first_text, a.second_text, a.third_text, a.list_text) AS alarm, a.time
                FROM spans s JOIN alerts a ON a.time >= s.first AND a.time < s.last
                WHERE for_plant IS NULL OR alarm_plant (a.first_text, a.second_text, a.third_text, a.list_text) = for_plant),
       windows AS (SELECT r.plant, r.alarm,
                          count (*) OVER (PARTITION BY r.plant, r.alarm ORDER BY r.time
                                          RANGE BETWEEN CURRENT ROW AND interval '60 seconds' FOLLOWING) AS within
                   FROM rows r JOIN alarms m ON m.plant = r.plant AND m.alarm = r.alarm)
  SELECT w.plant, w.alarm, max (w.within),
         (SELECT sum (c.alerts)::bigint FROM counts c WHERE c.plant = w.plant AND c.alarm = w.alarm)
  FROM windows w GROUP BY w.plant, w.alarm HAVING max (w.within) >= 3
  ORDER BY 3 DESC, 4 DESC, 1, 2
$$;

-- The plants the counts know, with their alerts and their last period.
CREATE OR REPLACE VIEW alarm_plants AS
  SELECT plant, sum (alerts)::bigint AS alerts, max (slot) AS last_period FROM alarm_counts GROUP BY plant_key, plant;

GRANT SELECT ON alarm_settings, alarm_counts, alarm_plants TO alert_reader;
REVOKE ALL ON FUNCTION alarm_counts_rebuild (), alarm_settings_apply () FROM PUBLIC;
