-- From 1.2.0: alerts was one table, keyed by writer and seq; the loader's
-- files were the collector's alone.

-- The old alerts become the partition of every time before tomorrow, their
-- rows as they were; their key becomes the days' (writer, seq, time), built
-- at the attach.
ALTER TABLE alerts RENAME TO alerts_to_new;
ALTER TABLE alerts_to_new DROP CONSTRAINT alerts_pkey;
ALTER INDEX alerts_by_time RENAME TO alerts_to_new_by_time;
ALTER INDEX alerts_by_sender RENAME TO alerts_to_new_by_sender;
ALTER TABLE alerts_to_new RENAME CONSTRAINT alerts_check TO alerts_stamps;

ALTER TABLE loader_files ADD COLUMN sender text;
ALTER TABLE loader_files DROP CONSTRAINT loader_files_device_inode_head_key;

-- Once this release's objects are made:

DO $$
DECLARE
  tomorrow timestamptz := ((now () AT TIME ZONE 'UTC')::date + 1) AT TIME ZONE 'UTC';
BEGIN
  EXECUTE format ('ALTER TABLE alerts_to_new RENAME TO %I', 'alerts_to_' || to_char (tomorrow AT TIME ZONE 'UTC', 'YYYYMMDD'));
  EXECUTE format ('ALTER TABLE alerts ATTACH PARTITION %I FOR VALUES FROM (MINVALUE) TO (%L)',
                  'alerts_to_' || to_char (tomorrow AT TIME ZONE 'UTC', 'YYYYMMDD'), tomorrow);
END
$$;

-- The writers' runs of the rows the store had.
INSERT INTO writer_runs
  SELECT writer, min (seq), max (seq)
  FROM (SELECT writer, seq, seq - row_number () OVER (PARTITION BY writer ORDER BY seq) AS run FROM alerts) AS r
  GROUP BY writer, run;

-- The alarm counts of the rows the store had.
SELECT alarm_counts_rebuild ();
