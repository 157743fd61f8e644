-- Readers that show new alerts as they come (the board) hear of each
-- transaction's, when it commits, on the channel alerts_added: when the
-- store took them (received) and the times they span, which is where to
-- look for them (by the time index).
CREATE OR REPLACE FUNCTION alerts_told () RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  PERFORM pg_notify ('alerts_added', json_build_object ('received', now (), 'first', min (a.time), 'last', max (a.time))::text)
    FROM added a HAVING count (*) > 0;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS alerts_told ON alerts;
CREATE TRIGGER alerts_told AFTER INSERT ON alerts REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION alerts_told ();
