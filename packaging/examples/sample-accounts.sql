-- Accounts of the sample (sample.conf's segment 10.0.0.0/24), loaded by
-- scripts/main-job.sh into the SQLite billing file before tolleth -r stores
-- sample.pcap. Of overlapping staff networks the row returned last wins:
-- 10.0.0.20 lies in the /24 and in the /29 after it, and is account 200's;
-- 10.0.0.10 is account 300's; every other address of the segment, 10.0.0.30
-- among them, is account 100's.
insert into staff (net_mask, vg_id) values ('10.0.0.0/24', 100);
insert into staff (net_mask, vg_id) values ('10.0.0.16/29', 200);
insert into staff (net_mask, vg_id) values ('10.0.0.10/32', 300);
insert into vgroups (vg_id, c_limit) values (100, 1000000);
insert into vgroups (vg_id, c_limit) values (200, 500000);
insert into vgroups (vg_id, c_limit) values (300, 250000);
