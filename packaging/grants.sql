-- Database accounts of Tollmark, each with only the rights it needs, on the
-- database that holds the schema. Set the two passwords first, in the same
-- session:
--
--   ( echo "set @agent_password='...', @compactor_password='...';"
--     cat /usr/share/tollmark/grants.sql ) | mariadb tollmark
--
-- With @report_password set as well, the report's account is made too:
--
--   echo "set @agent_password='...', @compactor_password='...', @report_password='...';"
--
-- (without it, the script does what it did before the report command, and
-- an existing report account keeps its password).
--
-- @agent_host, @compactor_host and @report_host (default 'localhost') name the host each
-- account connects from: '%' or a pattern such as '10.0.1.%' admits agents
-- on other hosts. Loading it again only sets the passwords anew. It runs whole
-- on a fresh database and on one of an older installation that has only
-- `user`, `vgroups` and `staff`: a grant that names a table which is not
-- there yet is refused unless it includes CREATE, and the agent's grants on
-- `writer_progress` and `flush_progress` do.
--
-- tollmark_agent: the writer of both agents inserts one row into `user` per
-- record, charges the account in `vgroups` and reads `staff` to find it; in
-- the same transactions it notes in `writer_progress` which records it
-- committed, reads those notes back before it stores spooled records, and
-- removes them once no spool needs them; CREATE lets it create that one
-- table (as schema.sql defines it) where an older installation lacks it.
-- It notes in `flush_progress` the flushes whose records it committed (a
-- row per agent, made and then only updated), likewise created where it
-- is missing.
-- tollmark_compactor: compressor sums old rows of `user` into monthly
-- archive tables (traf + YYYYMM) that it creates when missing, and deletes
-- them from `user`; the archive names are made at run time, so its rights on
-- them are rights on the whole database.
-- tollmark_report: tollreport only reads: `user`, `vgroups` and the archive
-- tables, whose names it takes from the catalogue at run time, so SELECT on
-- the whole database.

DELIMITER //
BEGIN NOT ATOMIC
  DECLARE db TEXT DEFAULT CONCAT('`', REPLACE(DATABASE(), '`', '``'), '`');
  DECLARE agent TEXT DEFAULT CONCAT(QUOTE('tollmark_agent'), '@',
                                    QUOTE(COALESCE(@agent_host, 'localhost')));
  DECLARE compactor TEXT DEFAULT CONCAT(QUOTE('tollmark_compactor'), '@',
                                        QUOTE(COALESCE(@compactor_host, 'localhost')));
  DECLARE reporter TEXT DEFAULT CONCAT(QUOTE('tollmark_report'), '@',
                                       QUOTE(COALESCE(@report_host, 'localhost')));

  IF db IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'grants.sql: select the Tollmark database first';
  END IF;
  IF COALESCE(@agent_password, '') = '' OR COALESCE(@compactor_password, '') = '' THEN
    SIGNAL SQLSTATE '45000'
      SET MESSAGE_TEXT = 'grants.sql: set @agent_password and @compactor_password first';
  END IF;

  EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', agent);
  EXECUTE IMMEDIATE CONCAT('ALTER USER ', agent, ' IDENTIFIED BY ', QUOTE(@agent_password));
  EXECUTE IMMEDIATE CONCAT('GRANT INSERT ON ', db, '.`user` TO ', agent);
  EXECUTE IMMEDIATE CONCAT('GRANT SELECT, UPDATE ON ', db, '.`vgroups` TO ', agent);
  EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON ', db, '.`staff` TO ', agent);
  EXECUTE IMMEDIATE CONCAT('GRANT SELECT, INSERT, DELETE, CREATE ON ', db, '.`writer_progress` TO ', agent);
  EXECUTE IMMEDIATE CONCAT('GRANT SELECT, INSERT, UPDATE, CREATE ON ', db, '.`flush_progress` TO ', agent);

  EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', compactor);
  EXECUTE IMMEDIATE CONCAT('ALTER USER ', compactor, ' IDENTIFIED BY ', QUOTE(@compactor_password));
  EXECUTE IMMEDIATE CONCAT('GRANT SELECT, DELETE ON ', db, '.`user` TO ', compactor);
  EXECUTE IMMEDIATE CONCAT('GRANT INSERT, CREATE ON ', db, '.* TO ', compactor);

  IF COALESCE(@report_password, '') <> '' THEN
    EXECUTE IMMEDIATE CONCAT('CREATE USER IF NOT EXISTS ', reporter);
    EXECUTE IMMEDIATE CONCAT('ALTER USER ', reporter, ' IDENTIFIED BY ', QUOTE(@report_password));
    EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON ', db, '.* TO ', reporter);
  END IF;
END//
DELIMITER ;
