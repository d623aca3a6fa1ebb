-- Adds to a billing database made before the report command the indexes of
-- schema.sql that a report's period and account use: user_timeto on `user`
-- (timeto), which every period selects by, and user_account_time (vg_id,
-- timeto), which a report of one account (--account) reads alone. Only adds
-- indexes; no row changes. The same file serves a server and an SQLite file:
--   mariadb tollmark < upgrade-report.sql
--   sqlite3 /var/lib/tollmark/billing.db < upgrade-report.sql
-- It can be run again at will. On a large `user` the second index takes a
-- while to build; the agents' writes wait for it (on MariaDB the build is
-- online, and they go on).

CREATE INDEX IF NOT EXISTS `user_timeto` ON `user` (`timeto`);
CREATE INDEX IF NOT EXISTS `user_account_time` ON `user` (`vg_id`, `timeto`);
