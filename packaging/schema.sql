-- Billing database tables that the agents write and the compactor reads.
-- Load once into the database named by "mysqldatabase":
--   mariadb tollmark < schema.sql

-- One row per written traffic record. The insert is positional: keep these
-- eleven columns in this order. ip and remote hold an IPv4 or IPv6 address
-- (45 characters: the longest IPv6 text), mask the served network's label
-- (49: an IPv6 network with its prefix length).
CREATE TABLE IF NOT EXISTS `user` (
  `ip` varchar(45) DEFAULT NULL,
  `cin` bigint(20) DEFAULT NULL,
  `cout` bigint(20) DEFAULT NULL,
  `timefrom` datetime NOT NULL,
  `timeto` datetime NOT NULL,
  `protnum` bigint(20) DEFAULT NULL,
  `mask` varchar(49) DEFAULT NULL,
  `remote` varchar(45) DEFAULT NULL,
  `ipport` smallint unsigned DEFAULT 0,
  `remport` smallint unsigned DEFAULT 0,
  `vg_id` int unsigned DEFAULT 0,
  KEY `user_timeto` (`timeto`),
  -- A report of one account (tollreport --account) reads its rows alone.
  KEY `user_account_time` (`vg_id`, `timeto`)
) ENGINE=InnoDB;

-- One row per subscriber account; c_limit is the remaining credit in bytes.
CREATE TABLE IF NOT EXISTS `vgroups` (
  `vg_id` int unsigned NOT NULL,
  `c_limit` bigint NOT NULL DEFAULT 0,
  `pay_time` datetime DEFAULT NULL,
  PRIMARY KEY (`vg_id`)
) ENGINE=InnoDB;

-- Network-to-account map: net_mask is a.b.c.d/n or an IPv6 network a:b::/n.
CREATE TABLE IF NOT EXISTS `staff` (
  `net_mask` varchar(49) DEFAULT NULL,
  `vg_id` int unsigned NOT NULL DEFAULT 0
) ENGINE=InnoDB;

-- Which records the agents' writers have committed, as ranges of the
-- records' lasting names (origin, seq): written in the same transaction as
-- the records' rows and charges, and read by the next writer before it
-- stores spooled records, so that no record is stored twice even when a
-- writer dies between its commit and the update of its spool. Rows go away
-- once no spool names their origin.
CREATE TABLE IF NOT EXISTS `writer_progress` (
  `origin` char(32) NOT NULL,
  `first_seq` bigint unsigned NOT NULL,
  `last_seq` bigint unsigned NOT NULL,
  PRIMARY KEY (`origin`, `first_seq`)
) ENGINE=InnoDB;

-- The flushes of each agent whose records its writers committed, so that a
-- reader who adds an agent's dump file to the rows counts each record once.
-- agent is the host and the dump file ("host:/var/lib/tollmark/tolleth.dump"),
-- a flush is the pair (run, serial) that the dump file names too. started:
-- the latest flush of which a writer committed records, noted in the same
-- transaction as its rows; done: the latest flush whose writer committed all
-- of the records it took, noted in the transaction that drops their
-- writer_progress rows. Within a run a note only goes forward; a new run of
-- the agent takes the row over.
CREATE TABLE IF NOT EXISTS `flush_progress` (
  `agent` varbinary(255) NOT NULL,
  `started_run` bigint unsigned NOT NULL DEFAULT 0,
  `started_serial` bigint unsigned NOT NULL DEFAULT 0,
  `done_run` bigint unsigned NOT NULL DEFAULT 0,
  `done_serial` bigint unsigned NOT NULL DEFAULT 0,
  PRIMARY KEY (`agent`)
) ENGINE=InnoDB;
