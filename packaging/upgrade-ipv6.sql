-- Widens the address columns of a billing database made before the agents
-- accounted IPv6, to the widths of schema.sql: user.ip and user.remote 45
-- characters (the longest IPv6 text), user.mask and staff.net_mask 49 (an
-- IPv6 network with its prefix length), and ip and mask of every monthly
-- archive table trafYYYYMM alike. Only widens; no row changes. Run it once
-- before the first IPv6 "segment" line goes into /etc/billing.conf:
--   mariadb tollmark < upgrade-ipv6.sql
-- It can be run again at will. A writer with IPv6 networks configured that
-- finds a column too narrow stores nothing and keeps its records in the
-- spool until this has been run.

ALTER TABLE `user`
  MODIFY `ip` varchar(45) DEFAULT NULL,
  MODIFY `mask` varchar(49) DEFAULT NULL,
  MODIFY `remote` varchar(45) DEFAULT NULL;

ALTER TABLE `staff`
  MODIFY `net_mask` varchar(49) DEFAULT NULL;

DELIMITER ;;
BEGIN NOT ATOMIC
  FOR archive IN (SELECT table_name AS name FROM information_schema.tables
                  WHERE table_schema = database() AND table_type = 'BASE TABLE'
                    AND table_name REGEXP '^traf[0-9]{6}$') DO
    EXECUTE IMMEDIATE concat('ALTER TABLE `', archive.name,
                             '` MODIFY `ip` varchar(45) DEFAULT NULL, MODIFY `mask` varchar(49) DEFAULT NULL');
  END FOR;
END;;
DELIMITER ;
