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

-- A declaration moves a writer's last seq, never its sender (writers_move does).
GRANT SELECT, INSERT, UPDATE ON declaring_hosts TO alert_loader;
GRANT SELECT, INSERT, UPDATE (last_seq, declared, received) ON writer_declarations TO alert_loader;
GRANT SELECT ON declaring_hosts, writer_declarations TO alert_reader;
