-- Hosts that load their own log straight into the store, each a login role
-- named as its certificate (members of alert_host): what they may do is
-- these functions, always as themselves (session_user), and nothing else.
-- A host's transaction: host_begin (), its lines into alerts_in,
-- declarations_in and rejected_in, host_file () for a file new to the
-- store, its files' positions into positions_in, host_commit ().

-- The caller's batch tables, made by the store's owner (so that no host's
-- own table of the name, a trigger on it say, runs with the owner's rights),
-- and the host's lock: one of its loaders at a time (a host that holds it
-- holds up only itself). The tables are the transaction's: a session that
-- kept them would drop them as it ends, a commit that waits on a
-- synchronous standby, and holds up the server's shutdown while the standby
-- is away (a failed primary's demotion).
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
  CREATE TEMPORARY TABLE alerts_in (LIKE alerts INCLUDING DEFAULTS) ON COMMIT DROP;
  CREATE TEMPORARY TABLE rejected_in (LIKE rejected_lines INCLUDING DEFAULTS) ON COMMIT DROP;
  CREATE TEMPORARY TABLE declarations_in (sender text, declared timestamptz, every interval, writer text,
                                          last_seq bigint, line text) ON COMMIT DROP;
  CREATE TEMPORARY TABLE positions_in (id bigint, position bigint, name text, start bigint) ON COMMIT DROP;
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

-- A host loads its own log through the host functions, nothing else: it
-- reads no table nor view.
REVOKE ALL ON FUNCTION host_begin (), host_files (), host_file (bigint, bigint, bytea, text), host_merge (),
  host_commit (interval), host_problem (text, text), host_problems () FROM PUBLIC;
GRANT EXECUTE ON FUNCTION host_begin (), host_files (), host_file (bigint, bigint, bytea, text), host_merge (),
  host_commit (interval), host_problem (text, text), host_problems () TO alert_host;
-- pgbouncer's own role asks that, nothing else.
REVOKE ALL ON FUNCTION bouncer_host (text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION bouncer_host (text) TO alert_bouncer;
REVOKE ALL ON FUNCTION writers_move (text, text) FROM PUBLIC;
