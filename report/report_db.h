// The report's side of the billing database: its connection as the
// report's account (reportuser, else mysqluser), the archive tables the
// catalogue lists, and the one statement's rows read into the report's
// result. It writes nothing: an SQLite file is opened only if it exists,
// and is neither given a schema nor put in another journal mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/db/archive_tables.h"
#include "common/db/database.h"
#include "report/report_rows.h"

// The connection to the configuration's database; null with the reason.
// Of several servers in serveraddress, the first that answers and is ready.
std::unique_ptr<db_connection> open_report_database(const db_library& library, const config& conf,
                                                    std::string& reason);

// The months of the database's tables named exactly trafYYYYMM; false with
// the database's reason.
bool list_archives(db_connection& db, const db_dialect& dialect, std::vector<archive_month>& out, std::string& error);

// Whether vgroups holds the account; false with the reason when the query
// fails.
bool account_exists(db_connection& db, uint32_t account, bool& exists, std::string& error);

// Runs the report's statement (report_sql.h) into result, whose by names
// its keys; false with the reason when it fails or a value is not a number
// where one belongs, and then result holds no group.
bool read_report(db_connection& db, const std::string& sql, report_result& result, std::string& error);
