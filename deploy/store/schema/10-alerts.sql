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

CREATE TABLE IF NOT EXISTS alerts_default PARTITION OF alerts DEFAULT;
CREATE INDEX IF NOT EXISTS alerts_by_time ON alerts (time);
CREATE INDEX IF NOT EXISTS alerts_by_sender ON alerts (sender, time);

-- The loader adds, never changes or removes an alert; it makes the days
-- and drops the old ones only as alerts_maintain () does.
GRANT SELECT, INSERT ON alerts TO alert_loader;
GRANT SELECT ON alerts TO alert_reader;
