-- The alert store: each alert once, keyed by the writer and seq its line
-- carries, so that a repeat is a no-op and a loss is a gap in a writer's
-- seqs; every line that is not an alert kept apart with its sender; what
-- readers ask, as views. Run once, as the database's owner:
--   psql -v ON_ERROR_STOP=1 -d alerts -f schema.sql
-- It makes two roles without login, alert_loader and alert_reader: grant
-- them to the login roles of the loader and of the readers.

BEGIN;

CREATE TABLE alerts (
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
CREATE INDEX alerts_by_time ON alerts (time);
CREATE INDEX alerts_by_sender ON alerts (sender, time);

-- The collector's files as the loader reads them: a file is its device,
-- inode and first bytes (a rename keeps them; a new file with a reused inode
-- does not), and how far it has been loaded, moved in the transaction that
-- stores the lines up to there.
CREATE TABLE loader_files (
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
CREATE TABLE rejected_lines (
  file     bigint      NOT NULL REFERENCES loader_files,
  position bigint      NOT NULL,  -- where the line starts in that file
  sender   text        NOT NULL,
  received timestamptz NOT NULL DEFAULT now (),
  reason   text        NOT NULL,
  line     bytea       NOT NULL,
  PRIMARY KEY (file, position)
);

-- The newest alerts first:  SELECT * FROM last_alerts LIMIT 20;
CREATE VIEW last_alerts AS
  SELECT time, sender, short_value, long_value, first_text, second_text, third_text, list_text, writer, seq
  FROM alerts ORDER BY time DESC, writer, seq DESC;

-- How many each sending machine has sent, and when it last did.
CREATE VIEW alerts_per_sender AS
  SELECT sender, count (*) AS alerts, min (time) AS first_time, max (time) AS last_time,
         max (received) AS last_received
  FROM alerts GROUP BY sender;

-- What is missing: each writer's seqs absent from the store, as ranges. A
-- writer's lost tail shows once it writes again, or when its host's log is
-- sent again (deploy/README.md: re-shipping).
CREATE VIEW writer_gaps AS
  SELECT writer, first_missing, last_missing, last_missing - first_missing + 1 AS missing
  FROM (SELECT writer, lag (seq, 1, 0::bigint) OVER (PARTITION BY writer ORDER BY seq) + 1 AS first_missing,
               seq - 1 AS last_missing
        FROM alerts) AS g
  WHERE last_missing >= first_missing;

-- Each writer: where it sends from, its last seq, and how many of its seqs
-- up to there are missing.
CREATE VIEW writers AS
  SELECT writer, min (sender) AS sender, count (*) AS alerts, max (seq) AS last_seq,
         max (seq) - count (*) AS missing, max (time) AS last_time
  FROM alerts GROUP BY writer;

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
-- Readers read, nothing else.
GRANT SELECT ON alerts, rejected_lines, last_alerts, alerts_per_sender, writer_gaps, writers TO alert_reader;
GRANT USAGE ON SCHEMA public TO alert_loader, alert_reader;

COMMIT;
