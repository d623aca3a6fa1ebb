// The writer's choice of output: the text log or the database, as the
// configuration names it (writes_text_log, record_output.h). Above both
// outputs, so that neither knows the other.
#pragma once

#include <memory>

#include "common/config/config.h"
#include "common/records/record_output.h"

// The output the configuration names, opened: the text log is opened and
// locked here, the database connected at the store.
std::unique_ptr<record_output> open_record_output(const config& conf, const output_options& options);
