-- The alert store: each alert once, keyed by the writer and seq its line
-- carries, so that a repeat is a no-op and a loss is a gap in a writer's
-- seqs; every line that is not an alert kept apart with its sender; what
-- readers ask, as views. Run as the database's owner:
--   psql -v ON_ERROR_STOP=1 -d alerts -f schema.sql
-- and again after an upgrade: it adds what the release adds (tables, the
-- views made anew) and leaves every row as it was.
-- It makes two roles without login, alert_loader and alert_reader: grant
-- them to the login roles of the loader and of the readers.

-- Run again, its IF NOT EXISTS would say each thing that exists.
SET client_min_messages = warning;
BEGIN;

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
  PRIMARY KEY (writer, seq),
  CHECK (writer ~ '^[0-9a-f]{16}$' AND seq > 0)
);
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
  seen     timestamptz NOT NULL DEFAULT now (),
  UNIQUE (device, inode, head)
);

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

-- Files of the collector's folder that the loader does not load, why, and
-- since when (a FIFO, a file it cannot open or read); a row goes when its
-- file loads again or is gone. Operators read the view files_not_loaded.
CREATE TABLE IF NOT EXISTS loader_problems (
  name   text        PRIMARY KEY,  -- the file's name in the folder
  reason text        NOT NULL,
  since  timestamptz NOT NULL DEFAULT now ()
);

-- The newest alerts first:  SELECT * FROM last_alerts LIMIT 20;
DROP VIEW IF EXISTS last_alerts;
CREATE VIEW last_alerts AS
  SELECT time, sender, short_value, long_value, first_text, second_text, third_text, list_text, writer, seq
  FROM alerts ORDER BY time DESC, writer, seq DESC;

-- How many each sending machine has sent, and when it last did.
DROP VIEW IF EXISTS alerts_per_sender;
CREATE VIEW alerts_per_sender AS
  SELECT sender, count (*) AS alerts, min (time) AS first_time, max (time) AS last_time,
         max (received) AS last_received
  FROM alerts GROUP BY sender;

-- What is missing: each writer's seqs absent from the store, as ranges. A
-- writer's lost tail shows once it writes again, or when its host's log is
-- sent again (deploy/README.md: re-shipping).
DROP VIEW IF EXISTS writer_gaps;
CREATE VIEW writer_gaps AS
  SELECT writer, first_missing, last_missing, last_missing - first_missing + 1 AS missing
  FROM (SELECT writer, lag (seq, 1, 0::bigint) OVER (PARTITION BY writer ORDER BY seq) + 1 AS first_missing,
               seq - 1 AS last_missing
        FROM alerts) AS g
  WHERE last_missing >= first_missing;

-- Each writer: the sender it belongs to, every other sender its lines came
-- from (as conflicts), its last seq, and how many of its seqs up to there
-- are missing.
DROP VIEW IF EXISTS writers;
CREATE VIEW writers AS
  SELECT a.writer, coalesce (s.sender, a.first_sender) AS sender,
         (SELECT array_agg (DISTINCT c.sender ORDER BY c.sender) FROM alert_conflicts c
          WHERE c.writer = a.writer AND c.sender <> coalesce (s.sender, a.first_sender)) AS other_senders,
         a.alerts, a.last_seq, a.missing, a.last_time
  FROM (SELECT writer, min (sender) AS first_sender, count (*) AS alerts, max (seq) AS last_seq,
               max (seq) - count (*) AS missing, max (time) AS last_time
        FROM alerts GROUP BY writer) AS a
  LEFT JOIN writer_senders s USING (writer);

-- What disagrees with the store, beside what it holds:  SELECT * FROM conflicts;
DROP VIEW IF EXISTS conflicts;
CREATE VIEW conflicts AS
  SELECT c.writer, c.seq, c.reason, c.sender, c.line, c.received,
         a.sender AS stored_sender, a.line AS stored_line, a.received AS stored_received
  FROM alert_conflicts c LEFT JOIN alerts a USING (writer, seq)
  ORDER BY c.received, c.writer, c.seq;

-- What the loader passes over:  SELECT * FROM files_not_loaded;
DROP VIEW IF EXISTS files_not_loaded;
CREATE VIEW files_not_loaded AS
  SELECT name, reason, since FROM loader_problems ORDER BY since, name;

DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_loader') THEN
    CREATE ROLE alert_loader NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_reader') THEN
    CREATE ROLE alert_reader NOLOGIN;
  END IF;
END
$$;

-- The loader adds, never changes or removes an alert.
GRANT SELECT, INSERT ON alerts, rejected_lines TO alert_loader;
GRANT SELECT, INSERT, UPDATE ON loader_files TO alert_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON loader_problems TO alert_loader;
GRANT SELECT, INSERT ON writer_senders, alert_conflicts TO alert_loader;
GRANT SELECT ON loader_secret TO alert_loader;
-- Readers read, nothing else.
GRANT SELECT ON alerts, rejected_lines, last_alerts, alerts_per_sender, writer_gaps, writers, loader_problems,
  files_not_loaded, writer_senders, alert_conflicts, conflicts TO alert_reader;
GRANT USAGE ON SCHEMA public TO alert_loader, alert_reader;

COMMIT;
