-- The store's four roles, without login: grant them to the login roles of
-- the loader (alert_loader), of the readers (alert_reader), of each host
-- that loads its own log (alert_host, a role named as the host's
-- certificate) and of a pgbouncer the hosts come through (alert_bouncer).
-- Roles are the cluster's: another database's store may have made them.

DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_loader') THEN
    CREATE ROLE alert_loader NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_reader') THEN
    CREATE ROLE alert_reader NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_host') THEN
    CREATE ROLE alert_host NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'alert_bouncer') THEN
    CREATE ROLE alert_bouncer NOLOGIN;
  END IF;
END
$$;

GRANT USAGE ON SCHEMA public TO alert_loader, alert_reader, alert_host, alert_bouncer;
