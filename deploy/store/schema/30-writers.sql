-- Each writer's sender: the first that sent one of its lines. Lines of the
-- writer from any other sender are conflicts, never alerts.
CREATE TABLE IF NOT EXISTS writer_senders (
  writer     text        PRIMARY KEY,
  sender     text        NOT NULL,
  first_seen timestamptz NOT NULL DEFAULT now ()
);

-- Lines kept apart because they disagree with the store: a repeat of a
-- stored writer and seq with another line, a line of a writer that another
-- sender owns, a seq far beyond its writer's last (a gap of that size would
-- never close). Each such line once.
CREATE TABLE IF NOT EXISTS alert_conflicts (
  writer   text        NOT NULL,
  seq      bigint      NOT NULL,
  sender   text        NOT NULL,  -- who sent this line
  line     text        NOT NULL,  -- the line as it came
  reason   text        NOT NULL,
  received timestamptz NOT NULL DEFAULT now ()
);
CREATE UNIQUE INDEX IF NOT EXISTS alert_conflicts_once ON alert_conflicts (writer, seq, sender, md5 (line));

-- A forger's flood is counted, not kept line by line: each sender's
-- conflicting lines of a day and reason, as they came; past the first
-- 1,000 none is stored (the view conflict_floods).
CREATE TABLE IF NOT EXISTS conflict_counts (
  sender text   NOT NULL,
  reason text   NOT NULL,
  day    date   NOT NULL,  -- UTC, as the store received them
  lines  bigint NOT NULL,
  PRIMARY KEY (sender, reason, day)
);
CREATE OR REPLACE FUNCTION conflict_counted () RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  came bigint;
BEGIN
  INSERT INTO conflict_counts AS c (sender, reason, day, lines)
    VALUES (NEW.sender, NEW.reason, (NEW.received AT TIME ZONE 'UTC')::date, 1)
    ON CONFLICT (sender, reason, day) DO UPDATE SET lines = c.lines + 1
    RETURNING lines INTO came;
  RETURN CASE WHEN came <= 1000 THEN NEW END;
END
$$;
DROP TRIGGER IF EXISTS conflict_counted ON alert_conflicts;
CREATE TRIGGER conflict_counted BEFORE INSERT ON alert_conflicts FOR EACH ROW EXECUTE FUNCTION conflict_counted ();

-- Each writer's seqs the store has taken, as runs first..last: what the
-- gaps and writers views read, whatever the size of alerts. The loader
-- keeps them in the transaction that adds the rows.
CREATE TABLE IF NOT EXISTS writer_runs (
  writer    text   NOT NULL,
  first_seq bigint NOT NULL,
  last_seq  bigint NOT NULL,
  PRIMARY KEY (writer, first_seq)
);

-- Whether a writer's runs hold any seq from LOW to HIGH. The runs do not
-- overlap, so the last that starts by HIGH tells: one probe of the key,
-- however many runs a gappy writer has.
CREATE OR REPLACE FUNCTION runs_reach (w text, low bigint, high bigint) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT coalesce ((SELECT r.last_seq FROM public.writer_runs r WHERE r.writer = w AND r.first_seq <= high
                    ORDER BY r.first_seq DESC LIMIT 1) >= low, false)
$$;

-- Rows deleted by hand are missing again: their runs split around them.
CREATE OR REPLACE FUNCTION alerts_deleted () RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    TRUNCATE writer_runs;
    RETURN NULL;
  END IF;
  -- A double taken out (alerts_added) leaves the row it doubled.
  WITH gone_seqs AS (SELECT DISTINCT writer, seq FROM gone g
                     WHERE NOT EXISTS (SELECT FROM alerts a WHERE a.writer = g.writer AND a.seq = g.seq)),
       holding AS (SELECT g.writer, g.seq, (SELECT p.first_seq FROM writer_runs p WHERE p.writer = g.writer
                                            AND p.first_seq <= g.seq ORDER BY p.first_seq DESC LIMIT 1) AS first_seq
                   FROM gone_seqs g),
       hit AS (DELETE FROM writer_runs r USING holding h
               WHERE r.writer = h.writer AND r.first_seq = h.first_seq AND r.last_seq >= h.seq RETURNING r.*),
       cuts AS (SELECT h.writer, h.first_seq, g.seq FROM hit h
                JOIN gone_seqs g ON g.writer = h.writer AND g.seq BETWEEN h.first_seq AND h.last_seq
                UNION ALL SELECT writer, first_seq, first_seq - 1 FROM hit
                UNION ALL SELECT writer, first_seq, last_seq + 1 FROM hit),
       pieces AS (SELECT writer, lag (seq) OVER (PARTITION BY writer, first_seq ORDER BY seq) + 1 AS first_seq,
                         seq - 1 AS last_seq
                  FROM cuts)
  INSERT INTO writer_runs SELECT writer, first_seq, last_seq FROM pieces WHERE first_seq <= last_seq;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS alerts_deleted ON alerts;
CREATE TRIGGER alerts_deleted AFTER DELETE ON alerts REFERENCING OLD TABLE AS gone
  FOR EACH STATEMENT EXECUTE FUNCTION alerts_deleted ();
DROP TRIGGER IF EXISTS alerts_truncated ON alerts;
CREATE TRIGGER alerts_truncated AFTER TRUNCATE ON alerts FOR EACH STATEMENT EXECUTE FUNCTION alerts_deleted ();

-- Rows added, by the loader or by hand, join their writers' runs. The key
-- holds the time (the days' partitions need it), so a writer and seq the
-- store holds already, under another time, is taken out again here and
-- kept apart, as is a second of one writer and seq in the same statement:
-- a writer and seq is one alert in the whole store.
CREATE OR REPLACE FUNCTION alerts_added () RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET jit = off AS $$
DECLARE
  doubled text[] := '{}';  -- writer:seq:time of each double taken out
BEGIN
  -- Looked for row by row only where a writer's new seqs reach into its runs.
  IF EXISTS (SELECT FROM (SELECT writer, min (seq) AS low, max (seq) AS high FROM added GROUP BY writer) AS a
             WHERE runs_reach (a.writer, a.low, a.high))
     OR EXISTS (SELECT FROM added GROUP BY writer, seq HAVING count (*) > 1) THEN
    WITH doubles AS (SELECT writer, seq, time
                     FROM (SELECT writer, seq, time, row_number () OVER (PARTITION BY writer, seq ORDER BY time) AS nth
                           FROM added) AS a
                     WHERE nth > 1 OR runs_reach (a.writer, a.seq, a.seq)),
         gone AS (DELETE FROM alerts a USING doubles d WHERE a.writer = d.writer AND a.seq = d.seq AND a.time = d.time
                  RETURNING a.*),
         kept_apart AS (INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
                        SELECT g.writer, g.seq, g.sender, g.line, 'another line under a stored writer and seq' FROM gone g
                        WHERE (SELECT a.line FROM alerts a WHERE a.writer = g.writer AND a.seq = g.seq
                               AND a.time <> g.time LIMIT 1) IS DISTINCT FROM g.line
                        ON CONFLICT DO NOTHING)
    SELECT coalesce (array_agg (writer || ':' || seq || ':' || time), '{}') INTO doubled FROM doubles;
  END IF;
  -- The statement's other seqs, as runs of their writers, joined to the
  -- runs they touch.
  WITH runs AS (SELECT writer, min (seq) AS first_seq, max (seq) AS last_seq
                FROM (SELECT writer, seq, seq - row_number () OVER (PARTITION BY writer ORDER BY seq) AS run
                      FROM added a WHERE cardinality (doubled) = 0
                                      OR NOT (a.writer || ':' || a.seq || ':' || a.time) = ANY (doubled)) AS a
                GROUP BY writer, run),
       -- (The run before each, and those starting inside it or just after:
       -- probes of the key, not a pass over every run of the writer.)
       near AS MATERIALIZED (SELECT r.writer, r.first_seq AS low, n.first_seq
                FROM runs r CROSS JOIN LATERAL
                  ((SELECT p.first_seq FROM writer_runs p WHERE p.writer = r.writer AND p.first_seq < r.first_seq
                    ORDER BY p.first_seq DESC LIMIT 1)
                   UNION ALL
                   SELECT p.first_seq FROM writer_runs p WHERE p.writer = r.writer
                   AND p.first_seq BETWEEN r.first_seq AND r.last_seq + 1) AS n),
       touched AS (DELETE FROM writer_runs w USING near r WHERE w.writer = r.writer AND w.first_seq = r.first_seq
                   AND w.last_seq >= r.low - 1 RETURNING w.*),
       pieces AS (SELECT writer, first_seq, last_seq,
                         first_seq > max (last_seq) OVER (PARTITION BY writer ORDER BY first_seq
                                                          ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) + 1
                         IS NOT FALSE AS starts
                  FROM (SELECT * FROM runs UNION ALL SELECT * FROM touched) AS p),
       joined AS (SELECT writer, first_seq, last_seq,
                         count (*) FILTER (WHERE starts) OVER (PARTITION BY writer ORDER BY first_seq) AS run
                  FROM pieces)
  INSERT INTO writer_runs SELECT writer, min (first_seq), max (last_seq) FROM joined GROUP BY writer, run;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS alerts_added ON alerts;
CREATE TRIGGER alerts_added AFTER INSERT ON alerts REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION alerts_added ();

GRANT SELECT, INSERT ON writer_senders, alert_conflicts TO alert_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON writer_runs TO alert_loader;
GRANT SELECT ON writer_senders, alert_conflicts, conflict_counts, writer_runs TO alert_reader;
