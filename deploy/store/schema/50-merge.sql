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

REVOKE ALL ON FUNCTION alerts_merge (boolean), declarations_merge () FROM PUBLIC;
GRANT EXECUTE ON FUNCTION alerts_merge (boolean), declarations_merge () TO alert_loader;
