-- The billing database as an SQLite file (dbdriver sqlite3): the tables of
-- schema.sql, with the same columns in the same order. The agents give a
-- new or empty file these tables at their first connect; to make one
-- yourself:
--   sqlite3 /var/lib/tollmark/billing.db < schema-sqlite.sql
--
-- Counts, sums and c_limit are BIGINT: libdbi's SQLite 3 driver reads a
-- column declared INTEGER as 4 bytes, which would cut a 64-bit sum.
-- timefrom and timeto hold local time as text 'YYYY-MM-DD hh:mm:ss', which
-- orders as the times do and is what SQLite's date functions read.

CREATE TABLE IF NOT EXISTS `user` (
  `ip` varchar(45) DEFAULT NULL,
  `cin` BIGINT DEFAULT NULL,
  `cout` BIGINT DEFAULT NULL,
  `timefrom` datetime NOT NULL,
  `timeto` datetime NOT NULL,
  `protnum` BIGINT DEFAULT NULL,
  `mask` varchar(49) DEFAULT NULL,
  `remote` varchar(45) DEFAULT NULL,
  `ipport` smallint DEFAULT 0,
  `remport` smallint DEFAULT 0,
  `vg_id` BIGINT DEFAULT 0
);
CREATE INDEX IF NOT EXISTS `user_timeto` ON `user` (`timeto`);
-- A report of one account (tollreport --account) reads its rows alone.
CREATE INDEX IF NOT EXISTS `user_account_time` ON `user` (`vg_id`, `timeto`);

-- One row per subscriber account; c_limit is the remaining credit in bytes.
CREATE TABLE IF NOT EXISTS `vgroups` (
  `vg_id` BIGINT NOT NULL PRIMARY KEY,
  `c_limit` BIGINT NOT NULL DEFAULT 0,
  `pay_time` datetime DEFAULT NULL
);

-- Network-to-account map: net_mask is a.b.c.d/n or an IPv6 network a:b::/n.
CREATE TABLE IF NOT EXISTS `staff` (
  `net_mask` varchar(49) DEFAULT NULL,
  `vg_id` BIGINT NOT NULL DEFAULT 0
);

-- Which records the agents' writers have committed (see schema.sql).
CREATE TABLE IF NOT EXISTS `writer_progress` (
  `origin` char(32) NOT NULL,
  `first_seq` BIGINT NOT NULL,
  `last_seq` BIGINT NOT NULL,
  PRIMARY KEY (`origin`, `first_seq`)
);

-- The flushes of each agent whose records its writers committed (see schema.sql).
CREATE TABLE IF NOT EXISTS `flush_progress` (
  `agent` BLOB NOT NULL,
  `started_run` BIGINT NOT NULL DEFAULT 0,
  `started_serial` BIGINT NOT NULL DEFAULT 0,
  `done_run` BIGINT NOT NULL DEFAULT 0,
  `done_serial` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`agent`)
);
