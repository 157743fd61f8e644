-- The alert store: each alert once, keyed by the writer and seq its line
-- carries, so that a repeat is a no-op and a loss is a gap in a writer's
-- seqs; every line that is not an alert kept apart with its sender; what
-- readers ask, as views. Run as the database's owner:
--   psql -v ON_ERROR_STOP=1 -d alerts -f schema.sql
-- and again after an upgrade: it adds what the release adds (tables, the
-- views made anew) and leaves every row as it was.
-- It makes four roles without login, alert_loader, alert_reader,
-- alert_host and alert_bouncer: grant them to the login roles of the
-- loader, of the readers, of each host that loads its own log (a role named
-- as the host's certificate) and of a pgbouncer the hosts come through.

-- Run again, its IF NOT EXISTS would say each thing that exists.
SET client_min_messages = warning;
BEGIN;

-- A store up to 1.2.0 has alerts as one table: it becomes the partition of
-- every time before tomorrow, its rows as they were, and the new days come
-- beside it.
DO $$
BEGIN
  IF (SELECT relkind FROM pg_class WHERE oid = to_regclass ('alerts')) = 'r' THEN
    ALTER TABLE alerts RENAME TO alerts_to_new;
    -- Its key becomes the days' (writer, seq, time), built at the attach.
    ALTER TABLE alerts_to_new DROP CONSTRAINT alerts_pkey;
    ALTER INDEX alerts_by_time RENAME TO alerts_to_new_by_time;
    ALTER INDEX alerts_by_sender RENAME TO alerts_to_new_by_sender;
    ALTER TABLE alerts_to_new RENAME CONSTRAINT alerts_check TO alerts_stamps;
  END IF;
END
$$;

-- One partition a day (UTC), so that a day goes in an instant when it is
-- no longer kept (alerts_kept); rows of a day with no partition yet (a
-- host's clock far off) wait in alerts_default.
CREATE TABLE IF NOT EXISTS alerts (
  writer      text        NOT NULL,  -- 16 hex digits, one per process that opened a host's log
  seq         bigint      NOT NULL,  -- from 1, each of the writer's lines
  time        timestamptz NOT NULL,  -- when the host's server logged it
  short_value integer     NOT NULL,
  long_value  integer     NOT NULL,
  first_text  text        NOT NULL,  -- the texts as the host gave them (U+0000 as U+FFFD)
  second_text text        NOT NULL,
  third_text  text        NOT NULL,
  list_text   text        NOT NULL,
  sender      text        NOT NULL,  -- the address the collector took it from
  received    timestamptz NOT NULL DEFAULT now (),  -- when the store took it
  line        text        NOT NULL,  -- the line as the host's log holds it
  PRIMARY KEY (writer, seq, time),  -- (a repeat is found by its first two, whatever its time)
  CONSTRAINT alerts_stamps CHECK (writer ~ '^[0-9a-f]{16}$' AND seq > 0)
) PARTITION BY RANGE (time);
DO $$
DECLARE
  tomorrow text := to_char (now () AT TIME ZONE 'UTC' + interval '1 day', 'YYYYMMDD');
BEGIN
  IF to_regclass ('alerts_to_new') IS NOT NULL THEN
    EXECUTE format ('ALTER TABLE alerts_to_new RENAME TO %I', 'alerts_to_' || tomorrow);
    EXECUTE format ('ALTER TABLE alerts ATTACH PARTITION %I FOR VALUES FROM (MINVALUE) TO (%L)', 'alerts_to_' || tomorrow,
                    to_char (now () AT TIME ZONE 'UTC' + interval '1 day', 'YYYY-MM-DD') || ' 00:00:00+00');
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS alerts_default PARTITION OF alerts DEFAULT;
CREATE INDEX IF NOT EXISTS alerts_by_time ON alerts (time);
CREATE INDEX IF NOT EXISTS alerts_by_sender ON alerts (sender, time);

-- The collector's files as the loader reads them: a file is its device,
-- inode and first bytes (a rename keeps them; a new file with a reused inode
-- does not), and how far it has been loaded, moved in the transaction that
-- stores the lines up to there.
CREATE TABLE IF NOT EXISTS loader_files (
  id       bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  device   bigint      NOT NULL,
  inode    bigint      NOT NULL,
  head     bytea       NOT NULL,
  name     text        NOT NULL,
  position bigint      NOT NULL DEFAULT 0,
  seen     timestamptz NOT NULL DEFAULT now ()
);
-- A host that loads its own log keeps its files' records apart from the
-- collector's (NULL) and every other host's: their devices and inodes are
-- their machines'.
ALTER TABLE loader_files ADD COLUMN IF NOT EXISTS sender text;
ALTER TABLE loader_files DROP CONSTRAINT IF EXISTS loader_files_device_inode_head_key;
CREATE UNIQUE INDEX IF NOT EXISTS loader_files_identity ON loader_files (device, inode, head, sender) NULLS NOT DISTINCT;

-- Lines that are no alert (torn, not JSON, no writer or seq, a value out of
-- range): kept as they came, with their sender and why.
CREATE TABLE IF NOT EXISTS rejected_lines (
  file     bigint      NOT NULL REFERENCES loader_files,
  position bigint      NOT NULL,  -- where the line starts in that file
  sender   text        NOT NULL,
  received timestamptz NOT NULL DEFAULT now (),
  reason   text        NOT NULL,
  line     bytea       NOT NULL,
  PRIMARY KEY (file, position)
);

-- What the loaders' lock on a folder is keyed by, beside the folder's real
-- path: a secret that only loaders read, so that no reader can take the lock
-- and stop the loading.
CREATE TABLE IF NOT EXISTS loader_secret (salt text NOT NULL);
INSERT INTO loader_secret SELECT md5 (random ()::text || clock_timestamp ()::text || pg_backend_pid ())
  WHERE NOT EXISTS (SELECT FROM loader_secret);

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

-- Files of the collector's folder that the loader does not load, why, and
-- since when (a FIFO, a file it cannot open or read); a row goes when its
-- file loads again or is gone. Operators read the view files_not_loaded.
CREATE TABLE IF NOT EXISTS loader_problems (
  name   text        NOT NULL,  -- the file's name in the folder
  reason text        NOT NULL,
  since  timestamptz NOT NULL DEFAULT now ()
);
-- Whose folder: the collector's ('') or a host's that loads its own log.
ALTER TABLE loader_problems ADD COLUMN IF NOT EXISTS sender text NOT NULL DEFAULT '';
ALTER TABLE loader_problems DROP CONSTRAINT IF EXISTS loader_problems_pkey;
CREATE UNIQUE INDEX IF NOT EXISTS loader_problems_once ON loader_problems (sender, name);

-- Each writer's seqs the store has taken, as runs first..last: what the
-- gaps and writers views read, whatever the size of alerts. The loader
-- keeps them in the transaction that adds the rows; filled once from alerts
-- when the table is new.
CREATE TABLE IF NOT EXISTS writer_runs (
  writer    text   NOT NULL,
  first_seq bigint NOT NULL,
  last_seq  bigint NOT NULL,
  PRIMARY KEY (writer, first_seq)
);
INSERT INTO writer_runs
  SELECT writer, min (seq), max (seq)
  FROM (SELECT writer, seq, seq - row_number () OVER (PARTITION BY writer ORDER BY seq) AS run FROM alerts) AS r
  WHERE NOT EXISTS (SELECT FROM writer_runs)
  GROUP BY writer, run;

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

-- What the hosts say their logs hold: each host's newest declaration, and
-- each writer's last seq as its host last declared it. The seqs up to
-- there that the store lacks are gaps: a writer's lost tail, a writer that
-- never arrived.
CREATE TABLE IF NOT EXISTS declaring_hosts (
  sender   text        PRIMARY KEY,
  declared timestamptz NOT NULL,  -- by the host's clock
  every    interval    NOT NULL,  -- how often it declares
  received timestamptz NOT NULL DEFAULT now ()
);
CREATE TABLE IF NOT EXISTS writer_declarations (
  writer   text        PRIMARY KEY,
  sender   text        NOT NULL,
  last_seq bigint      NOT NULL,
  declared timestamptz NOT NULL,
  received timestamptz NOT NULL DEFAULT now ()
);

-- A batch's lines, as a loader put them in its session's alerts_in and
-- declarations_in, into the store; returns how many disagreed with it and
-- went to alert_conflicts instead. TWICE: some alert is in alerts_in more
-- than once (the repeats of a resend).
CREATE OR REPLACE FUNCTION alerts_merge (twice boolean) RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp SET jit = off AS $$
DECLARE
  kept bigint := 0;
  n bigint;
BEGIN
  -- A writer is its first sender's; a seq beyond its writer's last by more
  -- than a day of alerts at 10,000 a second is none a host wrote (only a
  -- seq beyond that is looked at).
  INSERT INTO writer_senders (writer, sender) SELECT DISTINCT ON (writer) writer, sender FROM alerts_in
    ORDER BY writer, seq ON CONFLICT DO NOTHING;
  WITH far AS (DELETE FROM alerts_in i WHERE i.seq > 1000000000 AND i.seq - coalesce ((SELECT max (r.last_seq)
               FROM writer_runs r WHERE r.writer = i.writer), 0) > 1000000000 RETURNING i.*)
  INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
    SELECT writer, seq, sender, line, 'a seq far beyond its writer''s last' FROM far ON CONFLICT DO NOTHING;
  GET DIAGNOSTICS n = ROW_COUNT;
  kept := kept + n;
  WITH foreign_lines AS (DELETE FROM alerts_in i USING writer_senders w
                         WHERE w.writer = i.writer AND w.sender <> i.sender RETURNING i.*)
  INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
    SELECT writer, seq, sender, line, 'a writer of another sender' FROM foreign_lines ON CONFLICT DO NOTHING;
  GET DIAGNOSTICS n = ROW_COUNT;
  kept := kept + n;
  -- A repeat, of a seq the store took or in the batch, adds nothing; with
  -- other bytes than the stored line it is a conflict. Only the repeats are
  -- looked up in alerts (a row of a day no longer kept is found in none).
  -- Looked for row by row only where a writer's seqs reach into its runs.
  IF EXISTS (SELECT FROM (SELECT writer, min (seq) AS low, max (seq) AS high FROM alerts_in GROUP BY writer) AS i
             WHERE runs_reach (i.writer, i.low, i.high)) THEN
    WITH repeats AS (DELETE FROM alerts_in i WHERE runs_reach (i.writer, i.seq, i.seq) RETURNING i.*)
    INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
      SELECT i.writer, i.seq, i.sender, i.line, 'another line under a stored writer and seq' FROM repeats i
      WHERE (SELECT a.line FROM alerts a WHERE a.writer = i.writer AND a.seq = i.seq LIMIT 1) <> i.line
      ON CONFLICT DO NOTHING;
    GET DIAGNOSTICS n = ROW_COUNT;
    kept := kept + n;
  END IF;
  IF twice THEN
    WITH repeated AS (DELETE FROM alerts_in a USING alerts_in b WHERE a.writer = b.writer AND a.seq = b.seq
                      AND a.ctid > b.ctid RETURNING a.*, a.line <> b.line AS differs)
    INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
      SELECT writer, seq, sender, line, 'another line under a stored writer and seq' FROM repeated WHERE differs
      ON CONFLICT DO NOTHING;
    GET DIAGNOSTICS n = ROW_COUNT;
    kept := kept + n;
  END IF;
  -- alerts_added keeps the runs, and takes out what the store holds already.
  INSERT INTO alerts SELECT * FROM alerts_in ON CONFLICT DO NOTHING;
  DELETE FROM alerts_in;
  RETURN kept;
END
$$;

-- The batch's declarations (declarations_in) into the hosts' and writers'
-- newest; returns how many disagreed and went to alert_conflicts: a writer
-- nobody sent yet becomes its declarer's; a writer of another sender, or a
-- last seq no host could have reached, is a conflict, as its alerts would be.
CREATE OR REPLACE FUNCTION declarations_merge () RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
  kept bigint;
BEGIN
  -- A host is heard from with every declaration; an older one than it
  -- gave (a re-ship) leaves its time, but one stamped ahead of the store's
  -- clock by more than a period holds no later one back.
  INSERT INTO declaring_hosts (sender, declared, every)
    SELECT DISTINCT ON (sender) sender, declared, every FROM declarations_in ORDER BY sender, declared DESC
    ON CONFLICT (sender) DO UPDATE SET received = now (),
    declared = CASE WHEN excluded.declared > declaring_hosts.declared
                      OR declaring_hosts.declared > now () + declaring_hosts.every
                    THEN excluded.declared ELSE declaring_hosts.declared END,
    every = CASE WHEN excluded.declared > declaring_hosts.declared
                   OR declaring_hosts.declared > now () + declaring_hosts.every
                 THEN excluded.every ELSE declaring_hosts.every END;
  INSERT INTO writer_senders (writer, sender) SELECT DISTINCT ON (writer) writer, sender
    FROM declarations_in WHERE writer IS NOT NULL ORDER BY writer, declared ON CONFLICT DO NOTHING;
  WITH bad AS (DELETE FROM declarations_in d USING writer_senders w WHERE w.writer = d.writer
               AND (w.sender <> d.sender OR d.last_seq - coalesce ((SELECT max (r.last_seq) FROM writer_runs r
                                                                     WHERE r.writer = d.writer), 0) > 1000000000)
               RETURNING d.*, w.sender <> d.sender AS foreign_writer)
  INSERT INTO alert_conflicts (writer, seq, sender, line, reason)
    SELECT writer, last_seq, sender, line, CASE WHEN foreign_writer THEN 'a declaration of another sender''s writer'
    ELSE 'a declared seq far beyond its writer''s last' END FROM bad ON CONFLICT DO NOTHING;
  GET DIAGNOSTICS kept = ROW_COUNT;
  -- A writer's last seq only grows: the greatest declared stands, whatever
  -- the clock that stamped it.
  INSERT INTO writer_declarations (writer, sender, last_seq, declared)
    SELECT DISTINCT ON (writer) writer, sender, last_seq, declared FROM declarations_in
    WHERE writer IS NOT NULL ORDER BY writer, last_seq DESC, declared DESC
    ON CONFLICT (writer) DO UPDATE SET last_seq = excluded.last_seq, declared = excluded.declared, received = now ()
    WHERE excluded.last_seq > writer_declarations.last_seq
       OR (excluded.last_seq = writer_declarations.last_seq AND excluded.declared > writer_declarations.declared);
  DELETE FROM declarations_in;
  RETURN kept;
END
$$;

-- Hosts that load their own log straight into the store, each a login role
-- named as its certificate (members of alert_host): what they may do is
-- these functions, always as themselves (session_user), and nothing else.
-- A host's transaction: host_begin (), its lines into alerts_in,
-- declarations_in and rejected_in, host_file () for a file new to the
-- store, its files' positions into positions_in, host_commit ().

-- The caller's batch tables, made by the store's owner (so that no host's
-- own table of the name, a trigger on it say, runs with the owner's rights),
-- and the host's lock: one of its loaders at a time (a host that holds it
-- holds up only itself).
CREATE OR REPLACE FUNCTION host_begin () RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET client_min_messages = warning AS $$
DECLARE
  tables text[] := ARRAY['alerts_in', 'declarations_in', 'rejected_in', 'positions_in'];
BEGIN
  IF EXISTS (SELECT FROM pg_class WHERE relnamespace = pg_my_temp_schema () AND relname = ANY (tables)
             AND relowner <> (SELECT oid FROM pg_roles WHERE rolname = current_user)) THEN
    RAISE EXCEPTION 'a table of this session has the name of one of the store''s batch tables'
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  PERFORM pg_advisory_xact_lock (hashtextextended (salt || ' host ' || session_user, 0)) FROM loader_secret;
  -- Made once a session (a pooled server connection keeps them), not each transaction.
  IF to_regclass ('pg_temp.positions_in') IS NOT NULL THEN
    RETURN;
  END IF;
  CREATE TEMPORARY TABLE IF NOT EXISTS alerts_in (LIKE alerts INCLUDING DEFAULTS) ON COMMIT DELETE ROWS;
  CREATE TEMPORARY TABLE IF NOT EXISTS rejected_in (LIKE rejected_lines INCLUDING DEFAULTS) ON COMMIT DELETE ROWS;
  CREATE TEMPORARY TABLE IF NOT EXISTS declarations_in (sender text, declared timestamptz, every interval, writer text,
                                                        last_seq bigint, line text) ON COMMIT DELETE ROWS;
  CREATE TEMPORARY TABLE positions_in (id bigint, position bigint, name text, start bigint) ON COMMIT DELETE ROWS;
  GRANT INSERT ON pg_temp.alerts_in, pg_temp.declarations_in, pg_temp.rejected_in, pg_temp.positions_in TO PUBLIC;
END
$$;

-- The caller's records of its files: (device, inode, head) its identity,
-- how far it has been loaded.
CREATE OR REPLACE FUNCTION host_files () RETURNS TABLE (device bigint, inode bigint, head bytea, id bigint, "position" bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT device, inode, head, id, position FROM loader_files WHERE sender = session_user
$$;

-- The record of the caller's file with this identity, made when there is none.
CREATE OR REPLACE FUNCTION host_file (dev bigint, ino bigint, first_bytes bytea, file_name text) RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  made bigint;
BEGIN
  INSERT INTO loader_files (device, inode, head, name, sender) VALUES (dev, ino, first_bytes, file_name, session_user)
    ON CONFLICT DO NOTHING RETURNING id INTO made;
  IF made IS NULL THEN
    SELECT f.id INTO made FROM loader_files f
    WHERE f.device = dev AND f.inode = ino AND f.head = first_bytes AND f.sender = session_user;
  END IF;
  RETURN made;
END
$$;

-- The caller's lines in the batch tables into the store, each as sent by
-- the caller whatever sender they name; returns how many disagreed with
-- it (alert_conflicts). A line kept apart must be of one of the caller's files.
CREATE OR REPLACE FUNCTION host_merge () RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  kept bigint;
  twice boolean;
BEGIN
  UPDATE pg_temp.alerts_in SET sender = session_user, received = now ();
  UPDATE pg_temp.declarations_in SET sender = session_user;
  IF EXISTS (SELECT FROM pg_temp.rejected_in r LEFT JOIN loader_files f ON f.id = r.file
             WHERE f.sender IS DISTINCT FROM session_user) THEN
    RAISE EXCEPTION 'a line of a file that is not %''s', session_user USING ERRCODE = 'insufficient_privilege';
  END IF;
  INSERT INTO rejected_lines (file, position, sender, reason, line)
    SELECT file, position, session_user, reason, line FROM pg_temp.rejected_in ON CONFLICT DO NOTHING;
  DELETE FROM pg_temp.rejected_in;
  SELECT EXISTS (SELECT FROM pg_temp.alerts_in GROUP BY writer, seq HAVING count (*) > 1) INTO twice;
  kept := alerts_merge (twice) + declarations_merge ();
  RETURN kept;
END
$$;

-- The caller's files loaded to the positions in positions_in, each from
-- where its record says it was loaded to (else another loader of the host
-- was first: refused, to be read again), and the host heard from: a host
-- that loads its own log declares itself with each commit, EVERY apart at
-- the most (the hosts view).
CREATE OR REPLACE FUNCTION host_commit (every interval) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  IF EXISTS (SELECT FROM pg_temp.positions_in p LEFT JOIN loader_files f ON f.id = p.id
             WHERE f.sender IS DISTINCT FROM session_user) THEN
    RAISE EXCEPTION 'a file that is not %''s', session_user USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF EXISTS (SELECT FROM (SELECT DISTINCT ON (id) id, start FROM pg_temp.positions_in ORDER BY id, start) AS p
             JOIN loader_files f USING (id) WHERE p.start <> 0 AND p.start <> f.position) THEN
    RAISE EXCEPTION 'another loader of % loaded its files meanwhile', session_user USING ERRCODE = 'serialization_failure';
  END IF;
  UPDATE loader_files f SET position = p.position, name = p.name, seen = now ()
    FROM (SELECT DISTINCT ON (id) * FROM pg_temp.positions_in ORDER BY id, position DESC) AS p WHERE f.id = p.id;
  DELETE FROM pg_temp.positions_in;
  INSERT INTO declaring_hosts (sender, declared, every) VALUES (session_user, now (), every)
    ON CONFLICT (sender) DO UPDATE SET declared = excluded.declared, every = excluded.every, received = now ();
END
$$;

-- A file of the caller's log folder not loaded, for WHY (since now, unless
-- for the same reason already); loaded again when WHY is empty.
CREATE OR REPLACE FUNCTION host_problem (file_name text, why text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  IF why = '' THEN
    DELETE FROM loader_problems p WHERE p.sender = session_user AND p.name = file_name;
  ELSE
    INSERT INTO loader_problems (sender, name, reason) VALUES (session_user, file_name, why)
      ON CONFLICT (sender, name) DO UPDATE SET reason = excluded.reason,
      since = CASE WHEN loader_problems.reason = excluded.reason THEN loader_problems.since ELSE now () END;
  END IF;
END
$$;

-- The caller's files not loaded, each with why.
CREATE OR REPLACE FUNCTION host_problems () RETURNS TABLE (name text, reason text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT name, reason FROM loader_problems WHERE sender = session_user
$$;

-- What pgbouncer asks where hosts come in through it (its auth_query:
-- SELECT * FROM bouncer_host ($1)): whether NAME is a host's login role. A
-- host proves who it is with its certificate (auth_type cert): no password.
CREATE OR REPLACE FUNCTION bouncer_host (host text) RETURNS TABLE (usename name, passwd text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT r.rolname, NULL::text FROM pg_roles r
  WHERE r.rolname = host AND r.rolcanlogin AND pg_has_role (r.oid, 'alert_host', 'MEMBER')
$$;

-- A host moved from its agent to a loader of its own: the writers the
-- collector took from its address become the host's, so that its loader's
-- lines of them are repeats, not conflicts. Only for an address that is
-- this host's alone (no NAT in front of others). The owner runs it:
--   SELECT writers_move ('10.0.0.7', 'web1.hosts.example.net');
CREATE OR REPLACE FUNCTION writers_move (address text, host text) RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
  moved bigint;
BEGIN
  UPDATE writer_senders SET sender = host WHERE sender = address;
  GET DIAGNOSTICS moved = ROW_COUNT;
  UPDATE writer_declarations SET sender = host WHERE sender = address;
  -- It declares through the collector no more: not silent for that.
  DELETE FROM declaring_hosts WHERE sender = address;
  RETURN moved;
END
$$;

-- The views, made anew (in the order they read one another).
DROP VIEW IF EXISTS hosts, conflicts, conflict_floods, files_not_loaded, writers, writer_gaps, alerts_per_sender, last_alerts;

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
END
$$;
DO $$ BEGIN PERFORM alerts_maintain (); END $$;

-- The newest alerts first:  SELECT * FROM last_alerts LIMIT 20;
CREATE VIEW last_alerts AS
  SELECT time, sender, short_value, long_value, first_text, second_text, third_text, list_text, writer, seq
  FROM alerts ORDER BY time DESC, writer, seq DESC;

-- How many each sending machine has sent, and when it last did.
CREATE VIEW alerts_per_sender AS
  SELECT sender, count (*) AS alerts, min (time) AS first_time, max (time) AS last_time,
         max (received) AS last_received
  FROM alerts GROUP BY sender;

-- What is missing: each writer's seqs absent from the store, as ranges,
-- with the writer's host and when it last declared the writer: between the
-- runs the store holds, and after them up to the last its host declared
-- (a lost tail, or a whole writer that never arrived). A tail declared a
-- moment ago may still be on its way.
CREATE VIEW writer_gaps AS
  SELECT g.writer, g.first_missing, g.last_missing, g.last_missing - g.first_missing + 1 AS missing,
         coalesce (s.sender, d.sender) AS sender, d.declared
  FROM (SELECT writer, lag (last_seq, 1, 0::bigint) OVER (PARTITION BY writer ORDER BY first_seq) + 1 AS first_missing,
               first_seq - 1 AS last_missing
        FROM writer_runs
        UNION ALL
        SELECT d.writer, coalesce (max (r.last_seq), 0) + 1, d.last_seq
        FROM writer_declarations d LEFT JOIN writer_runs r USING (writer)
        GROUP BY d.writer, d.last_seq) AS g
  LEFT JOIN writer_senders s USING (writer)
  LEFT JOIN writer_declarations d USING (writer)
  WHERE g.last_missing >= g.first_missing;

-- Each writer: the sender it belongs to, every other sender its lines came
-- from (as conflicts), how many of its alerts the store took, its last seq
-- held and declared, and how many of its seqs up to the greater are missing.
CREATE VIEW writers AS
  SELECT w.writer, coalesce (s.sender, d.sender) AS sender,
         (SELECT array_agg (DISTINCT c.sender ORDER BY c.sender) FROM alert_conflicts c
          WHERE c.writer = w.writer AND c.sender <> coalesce (s.sender, d.sender)) AS other_senders,
         coalesce (r.alerts, 0) AS alerts, r.last_seq,
         greatest (r.last_seq, d.last_seq) - coalesce (r.alerts, 0) AS missing,
         (SELECT a.time FROM alerts a WHERE a.writer = w.writer AND a.seq = r.last_seq) AS last_time,
         d.last_seq AS declared_last_seq, d.declared
  FROM (SELECT writer FROM writer_runs UNION SELECT writer FROM writer_declarations) AS w
  LEFT JOIN (SELECT writer, sum (last_seq - first_seq + 1) AS alerts, max (last_seq) AS last_seq
             FROM writer_runs GROUP BY writer) AS r USING (writer)
  LEFT JOIN writer_declarations d USING (writer)
  LEFT JOIN writer_senders s USING (writer);

-- Each host that declares what its log holds: when it last did, how often it
-- does, whether it has gone silent (nothing declared for twice that: its
-- agent, its timer or its way to the collector is down), what its writers
-- lack, and how far ahead of the store's its clock is, where it is ahead by
-- more than a period.
CREATE VIEW hosts AS
  SELECT h.sender, h.declared, h.every, least (h.declared, h.received) + 2 * h.every < now () AS silent,
         coalesce (d.writers, 0) AS writers, coalesce (g.missing, 0) AS missing,
         CASE WHEN h.declared > h.received + h.every THEN h.declared - h.received END AS clock_ahead
  FROM declaring_hosts h
  LEFT JOIN (SELECT sender, count (*) AS writers FROM writer_declarations GROUP BY sender) AS d USING (sender)
  LEFT JOIN (SELECT sender, sum (missing) AS missing FROM writer_gaps GROUP BY sender) AS g USING (sender);

-- What disagrees with the store, beside what it holds:  SELECT * FROM conflicts;
CREATE VIEW conflicts AS
  SELECT c.writer, c.seq, c.reason, c.sender, c.line, c.received,
         a.sender AS stored_sender, a.line AS stored_line, a.received AS stored_received
  FROM alert_conflicts c LEFT JOIN alerts a USING (writer, seq)
  ORDER BY c.received, c.writer, c.seq;

-- Floods of conflicting lines: each sender's of a day and reason past the
-- 1,000 kept in conflicts, with how many came.
CREATE VIEW conflict_floods AS
  SELECT sender, reason, day, lines, lines - 1000 AS not_kept FROM conflict_counts WHERE lines > 1000
  ORDER BY day, sender, reason;

-- What the loader passes over:  SELECT * FROM files_not_loaded;
CREATE VIEW files_not_loaded AS
  SELECT name, reason, since, nullif (sender, '') AS host FROM loader_problems ORDER BY since, sender, name;

DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_loader') THEN
    CREATE ROLE alert_loader NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_reader') THEN
    CREATE ROLE alert_reader NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_host') THEN
    CREATE ROLE alert_host NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_bouncer') THEN
    CREATE ROLE alert_bouncer NOLOGIN;
  END IF;
END
$$;

-- The loader adds, never changes or removes an alert; it makes the days
-- and drops the old ones only as alerts_maintain () does.
GRANT SELECT, INSERT ON alerts, rejected_lines TO alert_loader;
REVOKE ALL ON FUNCTION alerts_add_days (date, date), alerts_maintain (), writers_move (text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION alerts_maintain () TO alert_loader;
GRANT SELECT ON alerts_kept TO alert_loader, alert_reader;
GRANT SELECT, INSERT, UPDATE ON loader_files TO alert_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON loader_problems TO alert_loader;
GRANT SELECT, INSERT ON writer_senders, alert_conflicts TO alert_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON writer_runs TO alert_loader;
-- A declaration moves a writer's last seq, never its sender (writers_move does).
GRANT SELECT, INSERT, UPDATE ON declaring_hosts TO alert_loader;
REVOKE UPDATE ON writer_declarations FROM alert_loader;
GRANT SELECT, INSERT, UPDATE (last_seq, declared, received) ON writer_declarations TO alert_loader;
GRANT SELECT ON loader_secret TO alert_loader;
REVOKE ALL ON FUNCTION alerts_merge (boolean), declarations_merge () FROM PUBLIC;
GRANT EXECUTE ON FUNCTION alerts_merge (boolean), declarations_merge () TO alert_loader;
-- A host loads its own log through the host functions, nothing else: it
-- reads no table nor view.
REVOKE ALL ON FUNCTION host_begin (), host_files (), host_file (bigint, bigint, bytea, text), host_merge (),
  host_commit (interval), host_problem (text, text), host_problems () FROM PUBLIC;
GRANT EXECUTE ON FUNCTION host_begin (), host_files (), host_file (bigint, bigint, bytea, text), host_merge (),
  host_commit (interval), host_problem (text, text), host_problems () TO alert_host;
-- pgbouncer's own role asks that, nothing else.
REVOKE ALL ON FUNCTION bouncer_host (text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION bouncer_host (text) TO alert_bouncer;
-- Readers read, nothing else.
GRANT SELECT ON alerts, rejected_lines, last_alerts, alerts_per_sender, writer_gaps, writers, loader_problems,
  files_not_loaded, writer_senders, alert_conflicts, conflicts, writer_runs, declaring_hosts, writer_declarations,
  hosts, conflict_counts, conflict_floods TO alert_reader;
GRANT USAGE ON SCHEMA public TO alert_loader, alert_reader, alert_host, alert_bouncer;

COMMIT;
