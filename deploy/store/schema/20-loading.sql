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
  sender   text  -- the collector's (NULL) or a host's that loads its own log
);
-- A host's file records are apart from the collector's and every other
-- host's: their devices and inodes are their machines'.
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

-- Files of the collector's folder that the loader does not load, why, and
-- since when (a FIFO, a file it cannot open or read); a row goes when its
-- file loads again or is gone. Operators read the view files_not_loaded.
CREATE TABLE IF NOT EXISTS loader_problems (
  name   text        NOT NULL,  -- the file's name in the folder
  reason text        NOT NULL,
  since  timestamptz NOT NULL DEFAULT now (),
  sender text        NOT NULL DEFAULT ''  -- whose folder: the collector's ('') or a host's
);
CREATE UNIQUE INDEX IF NOT EXISTS loader_problems_once ON loader_problems (sender, name);

GRANT SELECT, INSERT, UPDATE ON loader_files TO alert_loader;
GRANT SELECT, INSERT ON rejected_lines TO alert_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON loader_problems TO alert_loader;
GRANT SELECT ON loader_secret TO alert_loader;
GRANT SELECT ON rejected_lines, loader_problems TO alert_reader;
