/*
 * Checks what read_config_stream makes of one configuration format under the flavors of its
 * different readers. A reading that succeeds carries a record; one that fails has a null record
 * and a reason, so each case tests the pointer before looking at any field.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/config/config.h"

namespace {

config_reading read_text(const std::string& text, reader_flavor flavor) {
  std::istringstream in(text);
  return read_config_stream(in, flavor);
}

// The report reads the agents' file with the agents' reader, needing none
// of their own files; the agents read its account and leave it alone.
TEST(ReportConfig, ReportAccountAndTheAgentsFile) {
  // The lines mix "keyword value" with "keyword=value", so both separators are exercised.
  config_reading report = read_text("dbdriver sqlite3\nmysqldatabase=/var/lib/tollmark/billing.db\n"
                                    "reportuser tollmark_report\nreportpassword=s3cret\n",
                                    reader_flavor::tollreport);
  ASSERT_NE(report.record, nullptr) << report.reason;
  EXPECT_TRUE(report.record->have_reportuser);
  EXPECT_EQ(report.record->reportuser, "tollmark_report");
  EXPECT_EQ(report.record->reportpassword, "s3cret");
  EXPECT_EQ(report.record->dbdriver, db_driver::sqlite3);
  // The password may be kept in the record but must not be echoed in any message the reader
  // produces.
  for (const config_message& m : report.messages) EXPECT_EQ(m.text.find("s3cret"), std::string::npos) << m.text;

  const std::string agents = "logfile /tmp/t.log\ndumpfile /tmp/t.dump\nheaders eth 14 1\nmysqluser tollmark_agent\n"
                             "reportuser tollmark_report\nreportpassword x\n";
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    config_reading agent = read_text(agents, flavor);
    ASSERT_NE(agent.record, nullptr) << agent.reason;
    EXPECT_EQ(agent.record->mysqluser, "tollmark_agent");
  }
  // A missing reportuser is no error of the reading: the record comes back, and have_reportuser
  // tells the caller that no such account was given.
  config_reading no_report_user = read_text("mysqluser tollmark_agent\n", reader_flavor::tollreport);
  ASSERT_NE(no_report_user.record, nullptr);
  EXPECT_FALSE(no_report_user.record->have_reportuser);

  // An unknown keyword refuses the whole text, and the reason names the word and its line.
  config_reading misspelt = read_text("mysqldatabse tollmark\n", reader_flavor::tollreport);
  EXPECT_EQ(misspelt.record, nullptr);
  EXPECT_EQ(misspelt.reason, "unknown keyword mysqldatabse in line 1");
}

}  // namespace
