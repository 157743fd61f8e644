-- The views, made anew (in the order they read one another).
DROP VIEW IF EXISTS hosts, conflicts, conflict_floods, files_not_loaded, writers, writer_gaps, alerts_per_sender, last_alerts;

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

-- Readers read, nothing else.
GRANT SELECT ON last_alerts, alerts_per_sender, writer_gaps, writers, files_not_loaded, conflicts, hosts,
  conflict_floods TO alert_reader;
